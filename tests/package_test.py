"""What a user gets from each package: its files with their modes and times,
its metadata, and a program that runs the worked example to the byte.

Usage: package_test.py SOURCE_DIR PACKAGE_FILE CASE [--emulator CMD]

--emulator runs the package's program under an emulator (Wine, QEMU): the
package is for another machine.

CASE is one of the classes below.  Exits with 77 (skipped) when every test
of CASE was skipped, for want of a tool or of the rights it needs.
"""

import argparse
import calendar
import gzip
import io
import os
import re
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile

from harness.compare import check_run
from harness.expected import WORKED_EXAMPLE_OUTPUT as WORKED_EXAMPLE_TEXT
from harness.run_program import SET_TIME
from harness.run_program import TIMEOUT, render_man_page, run_worked_example, take_emulator

SOURCE_DIR = ""
PACKAGE = ""
EMULATOR = []

NAME = "matrix-traversal"
VERSION = "1.0.0"
WORKED_EXAMPLE_OUTPUT = WORKED_EXAMPLE_TEXT.encode()
MODEL = "the model, tests/harness/expected.py"


def source_file(*parts):
    with open(os.path.join(SOURCE_DIR, *parts), "rb") as f:
        return f.read()


def readme_named_by_the_man_page(before):
    """The README's path that the man page's SEE ALSO gives for a package:
    the path set in italics on the line before the one that starts with
    `before` ("from the .deb", ...)."""
    page = source_file("doc", "matrix-traversal.1").decode()
    lines = page.split("\n.SH SEE ALSO\n", 1)[1].split("\n.SH ", 1)[0].splitlines()
    at = next((number for number, line in enumerate(lines) if line.startswith(before)), None)
    assert at and lines[at - 1].startswith(".I "), (
        f"expected: a .I path before {before!r} in SEE ALSO; came: {lines}")
    return lines[at - 1].removeprefix(".I ")


def commit_time():
    """The time that every file in a package carries."""
    result = subprocess.run(["git", "log", "-1", "--format=%ct"], cwd=SOURCE_DIR, check=True,
                            capture_output=True, text=True)
    return int(result.stdout)


# An ELF file's machine (e_machine) as the archives name it, and as Debian does.
MACHINE_NAMES = {62: "x86_64", 183: "aarch64"}
DEBIAN_ARCHITECTURES = {"x86_64": "amd64", "aarch64": "arm64"}


def elf_machine(path_or_data):
    """The machine that an ELF program is for: "x86_64" or "aarch64"."""
    data = path_or_data
    if isinstance(path_or_data, str):
        with open(path_or_data, "rb") as f:
            data = f.read(64)
    assert data[:4] == b"\x7fELF", "not an ELF file"
    return MACHINE_NAMES[struct.unpack_from("<H", data, 18)[0]]


def elf_sections_and_headers(path):
    sections = subprocess.run(["readelf", "-SW", path], capture_output=True, text=True,
                              check=True).stdout
    program_headers = subprocess.run(["readelf", "-lW", path], capture_output=True, text=True,
                                     check=True).stdout
    return sections, program_headers


def ar_members(data):
    """(name, time, content) for each member of an ar archive, a .deb's
    outer archive."""
    assert data[:8] == b"!<arch>\n", "not an ar archive"
    at = 8
    while at < len(data):
        header = data[at:at + 60]
        size = int(header[48:58])
        yield (header[:16].decode().strip().rstrip("/"), int(header[16:28]),
               data[at + 60:at + 60 + size])
        at += 60 + size + size % 2


def zip_times(info):
    """The times that a zip keeps for a file: the DOS time of the entry (a
    local time, which the packages make UTC's), and those of its extended
    time stamp field (0x5455), where it has one."""
    times = [calendar.timegm(info.date_time + (0, 0, 0))]
    extra = info.extra
    while len(extra) >= 4:
        tag, size = struct.unpack_from("<HH", extra)
        if tag == 0x5455:
            times += struct.unpack_from(f"<{(size - 1) // 4}i", extra, 5)
        extra = extra[4 + size:]
    return times


def times_inside(path):
    """(where, time) for every time that a package holds: its members, and
    in a .deb the members of its outer archive and of both inner ones."""
    with open(path, "rb") as f:
        data = f.read()
    if path.endswith(".zip"):
        with zipfile.ZipFile(io.BytesIO(data)) as archive:
            return [(info.filename, when) for info in archive.infolist()
                    for when in zip_times(info)]
    if path.endswith(".deb"):
        found = []
        for name, when, content in ar_members(data):
            found.append((name, when))
            if name.startswith(("control.tar", "data.tar")):
                with tarfile.open(fileobj=io.BytesIO(content), mode="r:*") as tar:
                    found += [(f"{name}: {member.name}", member.mtime) for member in tar]
        return found
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:*") as tar:
        return [(member.name, member.mtime) for member in tar]


class Checks(unittest.TestCase):
    """What holds for the files of every package."""

    def assert_gzip_without_name_or_time(self, data, text):
        # gzip -9n: no FNAME flag (bit 3), a zero time, maximum compression.
        magic, method, flags, mtime, extra = struct.unpack("<HBBIB", data[:9])
        self.assertEqual((magic, method), (0x8B1F, 8))
        self.assertEqual(flags & 0x08, 0, "the file's name is inside")
        self.assertEqual(mtime, 0, "a time stamp is inside")
        self.assertEqual(extra, 2, "not compressed with -9")
        self.assertEqual(gzip.decompress(data), text)

    def assert_no_build_path(self, name, data):
        # The package was built below the folder that holds it.
        for folder in (SOURCE_DIR, os.path.dirname(PACKAGE)):
            self.assertNotIn(os.path.realpath(folder).encode(), data,
                             f"{name} holds a path of the build")


class DebianPackage(Checks):
    @classmethod
    def setUpClass(cls):
        data = subprocess.run(["dpkg-deb", "--fsys-tarfile", PACKAGE], capture_output=True,
                              check=True, timeout=TIMEOUT).stdout
        cls.tar = tarfile.open(fileobj=io.BytesIO(data))
        cls.members = {member.name.removeprefix("./"): member for member in cls.tar}
        # The files as dpkg unpacks them, for the tools that read a file.
        cls.unpacked = tempfile.TemporaryDirectory()
        subprocess.run(["dpkg-deb", "--extract", PACKAGE, cls.unpacked.name], check=True)
        cls.program = os.path.join(cls.unpacked.name, "usr", "bin", NAME)

    @classmethod
    def tearDownClass(cls):
        cls.unpacked.cleanup()

    def field(self, name):
        return subprocess.run(["dpkg-deb", "--field", PACKAGE, name], capture_output=True,
                              text=True, check=True).stdout.rstrip("\n")

    def content(self, name):
        return self.tar.extractfile(self.members[name]).read()

    def test_file_name_and_architecture_are_those_of_the_program(self):
        arch = DEBIAN_ARCHITECTURES[elf_machine(self.program)]
        self.assertEqual(self.field("Architecture"), arch)
        self.assertEqual(os.path.basename(PACKAGE), f"{NAME}_{VERSION}-1_{arch}.deb")

    def test_files_modes_owners_and_times(self):
        doc = f"usr/share/doc/{NAME}"
        expected = {
            "usr/bin/matrix-traversal": 0o755,
            "usr/share/man/man1/matrix-traversal.1.gz": 0o644,
            f"{doc}/copyright": 0o644,
            f"{doc}/changelog.Debian.gz": 0o644,
            f"{doc}/README.md.gz": 0o644,
            f"usr/share/lintian/overrides/{NAME}": 0o644,
        }
        for path in list(expected):
            parts = path.split("/")
            for depth in range(1, len(parts)):
                expected["/".join(parts[:depth]) + "/"] = 0o755
        found = {name + ("/" if member.isdir() and not name.endswith("/") else ""):
                 member for name, member in self.members.items() if name not in ("", ".")}
        self.assertEqual(sorted(found), sorted(expected))
        when = commit_time()
        for name, member in found.items():
            with self.subTest(name):
                self.assertTrue(member.isdir() or member.isfile())
                self.assertEqual(member.mode, expected[name])
                self.assertEqual((member.uid, member.gid, member.uname, member.gname),
                                 (0, 0, "root", "root"))
                self.assertEqual(member.mtime, when)

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), NAME)
        self.assertEqual(self.field("Version"), f"{VERSION}-1")
        self.assertEqual(self.field("Section"), "utils")
        self.assertEqual(self.field("Priority"), "optional")
        # A project address, no person's name.
        self.assertRegex(self.field("Maintainer"), r"^The matrix-traversal authors <[^@\s]+@[^>\s]+>$")
        synopsis, *extended = self.field("Description").split("\n")
        self.assertTrue(0 < len(synopsis) < 80 and not synopsis.endswith("."), synopsis)
        self.assertGreater(len(extended), 1)
        self.assertTrue(all(line.startswith(" ") and len(line) <= 80 for line in extended))

    def test_depends_on_the_packages_of_the_libraries_the_program_loads(self):
        dynamic = subprocess.run(["readelf", "-dW", self.program], capture_output=True,
                                 text=True, check=True).stdout
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", dynamic)
        self.assertIn("libstdc++.so.6", needed)
        owners = set()
        for library in needed:
            found = subprocess.run(["dpkg-query", "--search", f"*/{library}"],
                                   capture_output=True, text=True, check=True).stdout
            owners |= {line.split(":")[0] for line in found.splitlines()}
        depends = {re.match(r"\s*([^\s(]+)", part).group(1)
                   for part in self.field("Depends").split(",")}
        # libgcc-s1 holds libgcc_s, which libstdc++6 already depends on:
        # dpkg-shlibdeps leaves out what another dependency brings.
        self.assertTrue(depends <= owners, (depends, owners))
        self.assertTrue({"libc6", "libstdc++6"} <= depends, depends)

    def test_program_is_stripped_dynamic_and_hardened(self):
        sections, headers = elf_sections_and_headers(self.program)
        symbols = subprocess.run(["readelf", "--dyn-syms", "-W", self.program],
                                 capture_output=True, text=True, check=True).stdout
        self.assertNotIn(" .symtab ", sections)
        self.assertNotIn(" .debug_", sections)
        self.assertIn("INTERP", headers)  # linked dynamically
        self.assertIn("GNU_RELRO", headers)  # -Wl,-z,relro
        self.assertIn("__stack_chk_fail", symbols)  # -fstack-protector-strong
        self.assert_no_build_path("the program", self.content("usr/bin/matrix-traversal"))

    def test_copyright_is_machine_readable_and_carries_the_license(self):
        copyright_file = self.content(f"usr/share/doc/{NAME}/copyright").decode()
        paragraphs = copyright_file.split("\n\n")
        self.assertTrue(paragraphs[0].startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
        self.assertIn(f"Upstream-Name: {NAME}", paragraphs[0])
        self.assertIn("Files: *\nCopyright: 2026 The matrix-traversal authors\nLicense: Expat",
                      paragraphs[1])
        license_paragraph = paragraphs[2].split("\n")
        self.assertEqual(license_paragraph[0], "License: Expat")
        # The paragraphs of LICENSE from "Permission is hereby granted" on,
        # word for word; the format writes an empty line as " .".
        license_file = source_file("LICENSE").decode()
        self.assertIn("Copyright (c) 2026 The matrix-traversal authors", license_file)
        terms = license_file[license_file.index("Permission is"):]
        body = "\n".join(license_paragraph[1:]).replace("\n .\n", "\n\n")
        self.assertEqual([paragraph.split() for paragraph in body.split("\n\n")],
                         [paragraph.split() for paragraph in terms.split("\n\n")])

    def test_changelog_and_man_page_are_compressed_without_name_or_time(self):
        self.assert_gzip_without_name_or_time(
            self.content(f"usr/share/doc/{NAME}/changelog.Debian.gz"),
            source_file("packaging", "debian", "changelog"))
        self.assertTrue(source_file("packaging", "debian", "changelog").startswith(
            f"{NAME} ({VERSION}-1) unstable; urgency=medium\n".encode()))
        self.assert_gzip_without_name_or_time(
            self.content("usr/share/man/man1/matrix-traversal.1.gz"),
            source_file("doc", "matrix-traversal.1"))

    def test_readme_where_the_man_page_says(self):
        path = readme_named_by_the_man_page("from the .deb")
        listed = subprocess.run(["dpkg-deb", "-c", PACKAGE], capture_output=True, text=True,
                                check=True, timeout=TIMEOUT).stdout
        files = [line.split(maxsplit=5)[5].removeprefix(".") for line in listed.splitlines()]
        self.assertIn(path, files, f"expected: {path} in the .deb; came: {files}")
        self.assert_gzip_without_name_or_time(self.content(path.removeprefix("/")),
                                              source_file("README.md"))

    def test_program_from_the_package_runs_the_worked_example(self):
        result = run_worked_example(EMULATOR + [self.program])
        check_run(self, result, MODEL, stdout=WORKED_EXAMPLE_OUTPUT, stderr=b"", status=0)


class DebianLintian(unittest.TestCase):
    def test_no_error_and_no_warning(self):
        if shutil.which("lintian") is None:
            self.skipTest("lintian not found (Debian package lintian)")
        def lintian(*options):
            return subprocess.run(["lintian", *options, PACKAGE], capture_output=True,
                                  text=True, timeout=600, check=False)

        result = lintian("--fail-on", "error,warning")
        self.assertEqual([line for line in result.stdout.splitlines()
                          if re.match(r"[EW]: ", line)], [])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        # The one override is there for a tag that lintian still gives.
        self.assertIn(f"O: {NAME}: initial-upload-closes-no-bugs",
                      lintian("--show-overrides").stdout)


class DebianInstall(unittest.TestCase):
    """apt-get installs and purges the package for real: only where the tests
    run as root on a CI machine, which is there to be changed."""

    def setUp(self):
        if os.geteuid() != 0 or not os.environ.get("CI"):
            self.skipTest("installs into the system: runs only as root with CI set")
        if EMULATOR:
            self.skipTest("a package for another machine: it does not install here")

    def apt_get(self, *args):
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        return subprocess.run(["apt-get", "--yes", *args], env=env,
                              capture_output=True, text=True, timeout=600, check=False)

    def test_install_run_and_purge(self):
        listed = subprocess.run(["dpkg-deb", "--contents", PACKAGE], capture_output=True,
                                text=True, check=True).stdout
        files = [line.split(maxsplit=5)[5].removeprefix(".") for line in listed.splitlines()]
        ours = [path for path in files if NAME in path]
        self.addCleanup(self.apt_get, "purge", NAME)
        installed = self.apt_get("install", os.path.abspath(PACKAGE))
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)

        self.assertEqual(shutil.which(NAME, path="/usr/bin"), f"/usr/bin/{NAME}")
        result = run_worked_example([f"/usr/bin/{NAME}"])
        check_run(self, result, MODEL, stdout=WORKED_EXAMPLE_OUTPUT, status=0)
        page = render_man_page(NAME)
        self.assertEqual(page.returncode, 0, page.stderr)
        self.assertIn(b"NAME\n", page.stdout)
        self.assertIn(b"print a 4 x 5 matrix", page.stdout)

        purged = self.apt_get("purge", NAME)
        self.assertEqual(purged.returncode, 0, purged.stdout + purged.stderr)
        status = subprocess.run(["dpkg-query", "--show", "--showformat=${db:Status-Status}",
                                 NAME], capture_output=True, text=True, check=False)
        self.assertIn(status.stdout, ("", "not-installed"))
        self.assertEqual([path for path in ours if os.path.lexists(path)], [])


class Tarball(Checks):
    @classmethod
    def setUpClass(cls):
        cls.tar = tarfile.open(PACKAGE, "r:gz")
        cls.members = {member.name.rstrip("/"): member for member in cls.tar}
        # Named for the machine that its program is for.
        program = next(name for name in cls.members if name.endswith(f"/bin/{NAME}"))
        machine = elf_machine(cls.tar.extractfile(cls.members[program]).read(64))
        cls.folder = f"{NAME}-{VERSION}-linux-{machine}"

    def test_one_folder_laid_out_as_a_prefix(self):
        self.assertEqual(os.path.basename(PACKAGE), f"{self.folder}.tar.gz")
        files = {
            "bin/matrix-traversal": 0o755,
            "share/man/man1/matrix-traversal.1.gz": 0o644,
            f"share/doc/{NAME}/README.md": 0o644,
            f"share/doc/{NAME}/LICENSE": 0o644,
        }
        folders = {"/".join(path.split("/")[:depth])
                   for path in files for depth in range(1, path.count("/") + 1)}
        expected = {f"{self.folder}/{path}" for path in list(files) + list(folders)}
        # The top folder may or may not have an entry of its own.
        self.assertEqual(set(self.members) - {self.folder}, expected)
        when = commit_time()
        for name, member in self.members.items():
            with self.subTest(name):
                relative = name.removeprefix(self.folder + "/")
                self.assertEqual(member.mode, files.get(relative, 0o755))
                self.assertEqual(member.isdir(), relative not in files)
                self.assertEqual(member.mtime, when)

    def test_files_are_the_ones_of_the_source(self):
        def content(path):
            return self.tar.extractfile(self.members[f"{self.folder}/{path}"]).read()

        self.assertEqual(content(f"share/doc/{NAME}/README.md"), source_file("README.md"))
        self.assertEqual(content(f"share/doc/{NAME}/LICENSE"), source_file("LICENSE"))
        self.assert_gzip_without_name_or_time(content("share/man/man1/matrix-traversal.1.gz"),
                                              source_file("doc", "matrix-traversal.1"))

    def test_readme_where_the_man_page_says(self):
        path = f"{self.folder}/{readme_named_by_the_man_page('in the tarball')}"
        self.assertIn(path, self.members,
                      f"expected: {path} in the tarball; came: {sorted(self.members)}")

    def test_unpacked_into_a_prefix_it_runs_anywhere(self):
        with tempfile.TemporaryDirectory() as prefix:
            # As the README says to install it into ~/.local.
            subprocess.run(["tar", "-xzf", PACKAGE, "--strip-components=1", "-C", prefix],
                           check=True, timeout=TIMEOUT)
            program = os.path.join(prefix, "bin", NAME)
            sections, headers = elf_sections_and_headers(program)
            self.assertNotIn("INTERP", headers, "linked dynamically")
            self.assertNotIn(" .symtab ", sections, "not stripped")
            with open(program, "rb") as f:
                self.assert_no_build_path("the program", f.read())
            result = run_worked_example(EMULATOR + [program])
            check_run(self, result, MODEL, stdout=WORKED_EXAMPLE_OUTPUT, stderr=b"", status=0)
            if shutil.which("man"):
                page = render_man_page("-l", os.path.join(prefix, "share", "man", "man1",
                                                          "matrix-traversal.1.gz"))
                self.assertEqual(page.returncode, 0, page.stderr)
                self.assertIn(b"\nNAME\n", page.stdout)

    def test_readme_install_puts_it_on_the_path_at_login(self):
        # The README's commands, run as written in the package's folder,
        # unpack it into ~/.local; then a login shell with each ~/.profile
        # finds the program there on its PATH, or does not, as the README
        # says.
        readme = source_file("README.md").decode()
        block = readme.split("To install it for yourself", 1)[1].split("```sh\n", 1)[1]
        block = block.split("```", 1)[0]
        if os.path.basename(PACKAGE) not in block:
            self.skipTest(f"the README's commands unpack another tarball than "
                          f"{os.path.basename(PACKAGE)}")
        new_user = "/etc/skel/.profile"  # what adduser copies
        root = "/usr/share/base-files/dot.profile"  # root's, as Debian installs it
        missing = [path for path in (new_user, root) if not os.path.exists(path)]
        if missing:
            self.skipTest(f"not Debian's profiles: {', '.join(missing)} not found")
        line = 'PATH="$HOME/.local/bin:$PATH"'
        self.assertIn(f"`{line}`", readme, "expected: the README's line for root's ~/.profile")
        with open(new_user) as f:
            new_user_profile = f.read()
        with open(root) as f:
            root_profile = f.read()
        cases = [
            # whose ~/.profile, the profile, whether the login finds it
            ("a user made with adduser", new_user_profile, True),
            ("root", root_profile, False),
            ("root, with the README's line added", root_profile + line + "\n", True),
        ]
        for name, profile, found in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as home:
                with open(os.path.join(home, ".profile"), "w") as f:
                    f.write(profile)
                env = {"HOME": home, "PATH": "/usr/bin:/bin"}
                subprocess.run(["sh", "-e", "-c", block], cwd=os.path.dirname(PACKAGE), env=env,
                               check=True, timeout=TIMEOUT)
                login = subprocess.run(["sh", "-l", "-c", f"command -v {NAME}"], cwd=home,
                                       env=env, capture_output=True, text=True, check=False,
                                       timeout=TIMEOUT)
                ours = os.path.join(home, ".local", "bin", NAME)
                came = login.stdout.strip() or "no program"
                if (came == ours) != found:
                    expected = ours if found else f"a PATH without {os.path.dirname(ours)}"
                    self.fail(f"expected: the login to find {expected}; came: {came}")


class WindowsZip(Checks):
    folder = f"{NAME}-{VERSION}-windows-x86_64"

    @classmethod
    def setUpClass(cls):
        cls.zip = zipfile.ZipFile(PACKAGE)

    def content(self, name):
        return self.zip.read(f"{self.folder}/{name}")

    def test_the_program_its_readme_and_its_license_in_one_folder(self):
        self.assertEqual(os.path.basename(PACKAGE), f"{self.folder}.zip")
        names = [info.filename for info in self.zip.infolist()]
        self.assertEqual(sorted(names), sorted(
            f"{self.folder}/{name}" for name in ["matrix-traversal.exe", "README.md", "LICENSE"]))
        self.assertEqual(self.content("README.md"), source_file("README.md"))
        self.assertEqual(self.content("LICENSE"), source_file("LICENSE"))

    def test_readme_where_the_man_page_says(self):
        path = f"{self.folder}/{readme_named_by_the_man_page('beside')}"
        names = self.zip.namelist()
        self.assertIn(path, names, f"expected: {path} in the zip; came: {names}")

    def test_program_is_stripped_static_and_has_no_build_time(self):
        exe = self.content("matrix-traversal.exe")
        pe = struct.unpack_from("<I", exe, 0x3C)[0]
        self.assertEqual(exe[pe:pe + 4], b"PE\0\0")
        stamp, symbol_table, symbol_count = struct.unpack_from("<III", exe, pe + 8)
        self.assertIn(stamp, (0, commit_time()), "the .exe carries the time it was built")
        self.assertEqual((symbol_table, symbol_count), (0, 0), "not stripped")
        self.assert_no_build_path("the program", exe)
        # The MinGW-w64 binutils come with the compiler that made the zip:
        # without them, the imports are not checked, and that is a failure.
        objdump = shutil.which("x86_64-w64-mingw32-objdump")
        self.assertIsNotNone(objdump, "x86_64-w64-mingw32-objdump not found (Debian package "
                             "binutils-mingw-w64-x86-64): the .exe's imports are not checked")
        with tempfile.NamedTemporaryFile(suffix=".exe") as f:
            f.write(exe)
            f.flush()
            headers = subprocess.run([objdump, "-p", f.name], capture_output=True, text=True,
                                     check=True).stdout
        # Only what every Windows has: no DLL of a C++ runtime beside it.
        self.assertEqual(sorted(re.findall(r"DLL Name: (\S+)", headers)),
                         ["KERNEL32.dll", "msvcrt.dll"])

    def test_program_from_the_zip_runs_the_worked_example(self):
        if not EMULATOR:
            self.skipTest("no emulator given: the Windows program cannot run here")
        with tempfile.TemporaryDirectory() as folder:
            self.zip.extractall(folder)
            result = run_worked_example(EMULATOR + [os.path.join(folder, self.folder,
                                                                 "matrix-traversal.exe")])
        check_run(self, result, MODEL + ", each line ended by CR LF",
                  stdout=WORKED_EXAMPLE_OUTPUT.replace(b"\n", b"\r\n"), status=0)


class SourceDateEpoch(unittest.TestCase):
    """A package made with SOURCE_DATE_EPOCH set (see package_reproducible_test.py)."""

    def test_every_time_inside_is_the_one_set(self):
        found = times_inside(PACKAGE)
        self.assertGreater(len(found), 3)
        self.assertEqual([entry for entry in found if entry[1] != SET_TIME], [])


def main():
    global SOURCE_DIR, PACKAGE, EMULATOR
    EMULATOR = take_emulator(sys.argv)
    parser = argparse.ArgumentParser()
    parser.add_argument("source_dir")
    parser.add_argument("package")
    parser.add_argument("case")
    args = parser.parse_args()
    SOURCE_DIR, PACKAGE = args.source_dir, args.package
    suite = unittest.defaultTestLoader.loadTestsFromName(args.case, sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        sys.exit(1)
    if result.testsRun == len(result.skipped):
        sys.exit(77)


if __name__ == "__main__":
    main()
