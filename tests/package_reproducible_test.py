"""Makes a package twice and checks that both are the same bytes: from two
copies of the source in folders of different names, one after the other,
the second with other file times, another time zone, another locale and
another umask, and neither with SOURCE_DATE_EPOCH set.  Then makes it once
more from the first build, with SOURCE_DATE_EPOCH set as Debian's tools set
it: cpack alone, which builds nothing anew.

Usage: package_reproducible_test.py SOURCE_DIR WORK_DIR PRESET FILE_NAME [--same-umask]

--same-umask builds both with the umask 022 that Debian's tools build
packages with: CPack writes the members of a .deb's outer archive with the
modes that the umask leaves.  Leaves the first package at WORK_DIR/FILE_NAME
and the one made with SOURCE_DATE_EPOCH at WORK_DIR/source-date-epoch/FILE_NAME
for the package tests.
"""

import os
import shutil
import subprocess
import sys
import time

from harness.run_program import SET_TIME

TIMEOUT = 600  # seconds for one configure, build and package



def copy_source(source, destination):
    """The files git tracks or would track, as they are in the work tree,
    and the repository itself, so that the copy has the same last commit."""
    listed = subprocess.run(
        ["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
        cwd=source, check=True, capture_output=True).stdout
    for name in filter(None, listed.decode().split("\0")):
        origin = os.path.join(source, name)
        if not os.path.exists(origin):  # deleted in the work tree
            continue
        target = os.path.join(destination, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(origin, target)
        shutil.copymode(origin, target)
    git = os.path.join(source, ".git")
    if os.path.isdir(git):
        shutil.copytree(git, os.path.join(destination, ".git"), symlinks=True)
    else:  # a worktree: .git names the repository
        shutil.copyfile(git, os.path.join(destination, ".git"))


def make_package(source, preset, file_name, environment, umask):
    subprocess.run(["cmake", "--workflow", "--preset", preset], cwd=source, env=environment,
                   umask=umask, check=True, stdout=subprocess.DEVNULL, timeout=TIMEOUT)
    return os.path.join(source, "build", preset, file_name)


def first_difference(first, second):
    for offset, (a, b) in enumerate(zip(first, second)):
        if a != b:
            return offset
    return min(len(first), len(second))


def main():
    source, work, preset, file_name = sys.argv[1:5]
    same_umask = sys.argv[5:] == ["--same-umask"]
    shutil.rmtree(work, ignore_errors=True)
    environment = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
    builds = [
        ("first", dict(environment, TZ="UTC", LC_ALL="C"), 0o022, 0),
        # Files three days older, a time zone fourteen hours ahead, files and
        # folders private to their owner.
        ("second-copy-in-a-folder-with-a-longer-name",
         dict(environment, TZ="XYZ-14", LC_ALL="C.UTF-8"), 0o022 if same_umask else 0o077,
         -3 * 24 * 3600),
    ]
    packages = []
    for folder, env, umask, age in builds:
        copy = os.path.join(work, folder)
        copy_source(source, copy)
        if age:
            when = time.time() + age
            for root, _, names in os.walk(copy):
                for name in names:
                    os.utime(os.path.join(root, name), (when, when))
        with open(make_package(copy, preset, file_name, env, umask), "rb") as package:
            packages.append(package.read())
    first, second = packages
    if first != second:
        sys.exit(f"{file_name}: the two builds differ: {len(first)} and {len(second)} bytes, "
                 f"first at byte {first_difference(first, second)}")
    with open(os.path.join(work, file_name), "wb") as kept:
        kept.write(first)
    print(f"{file_name}: {len(first)} bytes, the same from both builds")
    first_copy = os.path.join(work, builds[0][0])
    subprocess.run(["cpack", "--preset", preset], cwd=first_copy,
                   env=dict(builds[0][1], SOURCE_DATE_EPOCH=str(SET_TIME)), umask=0o022,
                   check=True, stdout=subprocess.DEVNULL, timeout=TIMEOUT)
    os.makedirs(os.path.join(work, "source-date-epoch"))
    shutil.copyfile(os.path.join(first_copy, "build", preset, file_name),
                    os.path.join(work, "source-date-epoch", file_name))


if __name__ == "__main__":
    main()
