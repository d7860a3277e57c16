# Run by cpack on the staging tree before it packs it.  CPack makes the
# folders with the modes that the packager's umask leaves; every one gets
# rwxr-xr-x instead, so that the umask does not show in the package.  (The
# members of a .deb's outer archive still carry it: see tests/package_reproducible_test.py.)
file(CHMOD_RECURSE ${CPACK_TEMPORARY_DIRECTORY} DIRECTORY_PERMISSIONS
     OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
