#!/usr/bin/python3
"""The Debian package of PELTO VARAREV and its debug package, made and looked at as a user's system would.

    check_package.py package ARGS    makes the package of the check's program with the build's own CPack
                                     configuration and checks it (see check_package below)
    check_package.py refusals ARGS   the same configuration refuses to package a build without the backend's
                                     settings, and makes no package

ARGS (both): --cpack CPACK --build BUILD_DIR --project NAME --component COMPONENT --url URL --key KEY
             --work FOLDER; for `package` also --source SOURCE_DIR --version VERSION --debian-revision REVISION
             --cxx COMPILER (the build's C++ compiler, asked for the C library's startup files).

Nothing is installed into this machine: the packages are unpacked into a folder of their own, the program is started
from there under a virtual display of its own, and the desktop database is built inside that folder. What is looked
at: the control fields and relations, lintian, hardening-check and the stack-clash probes of the program and its
library, the debug package against their build-ids, debug links and compile switches, the files, the copyright
paragraphs against them, the changelog, the desktop entry and AppStream file, the started program and the handler of
the sign-in scheme.
Standard library and python3-xlib only; CTest runs it with the system's /usr/bin/python3.
"""

import argparse
import fnmatch
import gzip
import os
import platform
import re
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree
import zlib
from pathlib import Path

sys.dont_write_bytecode = True  # the source tree stays clean

from Xlib import X, display as xdisplay, protocol  # noqa: E402

PACKAGE = "pelto-vararev"
PROGRAM = "pelto_vududed"
LIBRARY = "libvududed_app.so"
COMPONENT_ID = "jp.pelto.vududed"
# The desktop entry and its icon are named by the AppStream id.
DESKTOP_ID = f"{COMPONENT_ID}.desktop"
SCHEME_MIME = "x-scheme-handler/jp.pelto.vududed"
# The library's folder of the package's own, under the architecture's folder.
MULTIARCH = subprocess.run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"], capture_output=True, text=True,
                           check=True).stdout.strip()
LIBRARY_DIR = f"usr/lib/{MULTIARCH}/pelto-vararev"
RUNPATH = f"$ORIGIN/../lib/{MULTIARCH}/pelto-vararev"
ICON_SIZES = (16, 32, 48, 64, 128, 256, 512)

# Every file and link the package holds; nothing else may be there.
EXPECTED_FILES = sorted(
    [
        "/usr/bin/pelto_vududed",
        f"/{LIBRARY_DIR}/libvududed_app.so",
        f"/usr/share/applications/{DESKTOP_ID}",
        "/usr/share/doc/pelto-vararev/changelog.Debian.gz",
        "/usr/share/doc/pelto-vararev/copyright",
        f"/usr/share/icons/hicolor/scalable/apps/{COMPONENT_ID}.svg",
        "/usr/share/man/man1/pelto_vududed.1.gz",
        f"/usr/share/metainfo/{COMPONENT_ID}.metainfo.xml",
    ]
    + [f"/usr/share/icons/hicolor/{n}x{n}/apps/{COMPONENT_ID}.png" for n in ICON_SIZES]
)
EXECUTABLES = {"/usr/bin/pelto_vududed"}
# The ELF files of the package, whose debug information the debug package holds.
ELF_FILES = ("/usr/bin/pelto_vududed", f"/{LIBRARY_DIR}/libvududed_app.so")
DEBUG_PACKAGE = f"{PACKAGE}-dbgsym"

# Packages the dependencies must name: the run-time ones that linking does not show, and some that only
# dpkg-shlibdeps finds (libqt6keychain1 only through the program, libqt6svg6 only through its library).
REQUIRED_DEPENDS = {"fonts-noto-cjk", "libsecret-1-0", "libc6", "libqt6keychain1", "libqt6svg6", "libqt6widgets6"}
# What a default install adds, all of it named here: xdg-open starts the browser sign-in.
RECOMMENDS = {"xdg-utils"}
# The heavy CJK weights (214 MB) and a Secret Service are only suggested.
SUGGESTS = {"fonts-noto-cjk-extra", "gnome-keyring"}

# lintian's warnings that stay, each with the reason. Any other warning, and any error, fails the check.
ACCEPTED_LINTIAN_WARNINGS = {
    # With a Debian revision the package is not a native one, and lintian takes its one changelog entry for a first
    # upload to Debian, which would close the bug that announced it. The package is not uploaded to Debian.
    "initial-upload-closes-no-bugs": "not uploaded to Debian, so no bug announced it",
}

WAIT = 60.0  # the longest wait for any one condition, in seconds
POLL = 0.1

failures = []


def fail(message):
    failures.append(message)
    print(f"FAIL: {message}", flush=True)


def step(message):
    print(f"-- {message}", flush=True)


def run(command, env=None, cwd=None):
    return subprocess.run([str(part) for part in command], capture_output=True, text=True, env=env, cwd=cwd)


def cpack(args, out, url, key):
    """Runs cpack on the build's configuration for the given component and settings, into folder out."""
    projects = f"{args.build};{args.project};{args.component};/"
    return run([args.cpack, "--config", Path(args.build) / "CPackConfig.cmake", "-B", out,
                "-D", f"CPACK_INSTALL_CMAKE_PROJECTS={projects}",
                "-D", f"CPACK_PELTO_BACKEND_URL={url}", "-D", f"CPACK_PELTO_PUBLISHABLE_KEY={key}"])


# ---- making the package ---------------------------------------------------------------------------------------

def debian_version(args):
    """The package's version, worked out here from the program's: a pre-release after a tilde, then the revision."""
    upstream = args.version.replace("-", "~", 1)
    return f"{upstream}-{args.debian_revision}"


def make_package(args, out):
    """Makes the package and its debug package; returns (deb, ddeb, architecture, version) or None."""
    step("cpack")
    started = time.monotonic()
    result = cpack(args, out, args.url, args.key)
    if result.returncode != 0:
        fail(f"cpack ended with {result.returncode}:\n{result.stdout}{result.stderr}")
        return None
    architecture = run(["dpkg", "--print-architecture"]).stdout.strip()
    version = debian_version(args)
    expected = [f"{PACKAGE}_{version}_{architecture}.deb", f"{DEBUG_PACKAGE}_{version}_{architecture}.ddeb"]
    made = sorted(path.name for path in out.iterdir() if path.suffix in (".deb", ".ddeb"))
    if made != sorted(expected):
        fail(f"cpack made {made}, expected {sorted(expected)}")
        return None
    step(f"made {' and '.join(expected)} in {time.monotonic() - started:.1f} s")
    return out / expected[0], out / expected[1], architecture, version


def control_names(value):
    """The package names of a relation field, without versions and with every alternative."""
    names = set()
    for relation in filter(None, (part.strip() for part in value.split(","))):
        for alternative in relation.split("|"):
            names.add(re.split(r"[\s(:]", alternative.strip(), maxsplit=1)[0])
    return names


def control_fields(deb):
    result = run(["dpkg-deb", "--field", deb])
    if result.returncode != 0:
        fail(f"dpkg-deb --field {deb.name} ended with {result.returncode}: {result.stderr}")
    # Continuation lines (a leading blank) belong to the field before them.
    return dict(re.findall(r"^([A-Za-z-]+): ?(.*(?:\n .*)*)$", result.stdout, re.MULTILINE))


def check_version(args, version):
    # The revision follows the upstream version, and a pre-release sorts before its release.
    if not re.fullmatch(r"\d+\.\d+\.\d+(~[A-Za-z0-9.]+)?-[0-9][A-Za-z0-9.+~]*", version):
        fail(f"the version {version!r} is not upstream version, hyphen, Debian revision")
    release = args.version.split("-", 1)[0]
    if "~" in version and run(["dpkg", "--compare-versions", version, "lt", f"{release}-1"]).returncode != 0:
        fail(f"dpkg does not order {version} before the release {release}-1")


def check_control(deb, architecture, version):
    fields = control_fields(deb)
    for name, value in (("Package", PACKAGE), ("Version", version), ("Architecture", architecture),
                        ("Section", "net")):
        if fields.get(name) != value:
            fail(f"control field {name} is {fields.get(name)!r}, expected {value!r}")
    if not re.fullmatch(r"[^<>]+ <[^<>@\s]+@[^<>@\s]+>", fields.get("Maintainer", "")):
        fail(f"control field Maintainer is not a name and an address: {fields.get('Maintainer')!r}")
    depends = control_names(fields.get("Depends", ""))
    missing = sorted(REQUIRED_DEPENDS - depends)
    if missing:
        fail(f"control field Depends lacks {missing}: {fields.get('Depends')!r}")
    for name, wanted in (("Recommends", RECOMMENDS), ("Suggests", SUGGESTS)):
        if control_names(fields.get(name, "")) != wanted:
            fail(f"control field {name} is {fields.get(name)!r}, expected {sorted(wanted)}")
    for name in ("Depends", "Recommends"):
        heavy = SUGGESTS & control_names(fields.get(name, ""))
        if heavy:
            fail(f"control field {name} names {sorted(heavy)}, which are only to be suggested")
    step(f"Depends: {fields.get('Depends')}")
    step(f"Recommends: {fields.get('Recommends')}; Suggests: {fields.get('Suggests')}")


def check_lintian(*packages):
    step("lintian")
    started = time.monotonic()
    result = run(["lintian", "--tag-display-limit", "0", "--fail-on", "none", *packages])
    if result.returncode != 0:
        fail(f"lintian ended with {result.returncode}:\n{result.stdout}{result.stderr}")
        return
    for line in result.stdout.splitlines():
        match = re.match(rf"^([EWIPXO]): (?:{PACKAGE}|{DEBUG_PACKAGE})(?: \w+)?: (\S+)(.*)$", line)
        if not match:
            continue
        kind, tag = match.group(1), match.group(2)
        if kind == "E":
            fail(f"lintian error: {line}")
        elif kind == "W" and tag not in ACCEPTED_LINTIAN_WARNINGS:
            fail(f"lintian warning without a reason to keep it: {line}")
        elif kind == "W":
            print(f"   lintian warning kept ({ACCEPTED_LINTIAN_WARNINGS[tag]}): {line}")
    step(f"lintian took {time.monotonic() - started:.1f} s")


# ---- the unpacked files ---------------------------------------------------------------------------------------

def package_files(root):
    """Every file and link of an unpacked package, by its installed path, with its status."""
    found = {}
    for folder, folders, files in os.walk(root):
        for name in files + [entry for entry in folders if os.path.islink(os.path.join(folder, entry))]:
            path = os.path.join(folder, name)
            found["/" + os.path.relpath(path, root)] = os.lstat(path)
    return found


def check_file_list(root, expected=EXPECTED_FILES, executables=EXECUTABLES, links=None, package=PACKAGE):
    found = package_files(root)
    links = links or {}
    for path in sorted(set(expected) - found.keys()):
        fail(f"{package} lacks {path}")
    for path in sorted(found.keys() - set(expected)):
        fail(f"{package} holds the unexpected {path}")
    for path, status in sorted(found.items()):
        if path in links:
            target = os.readlink(root / path.lstrip("/"))
            if not stat.S_ISLNK(status.st_mode) or target != links[path]:
                fail(f"{path} in {package} is not a link to {links[path]}")
            continue
        mode = status.st_mode & 0o7777
        wanted = 0o755 if path in executables else 0o644
        if mode != wanted:
            fail(f"{path} in {package} has mode {mode:o}, expected {wanted:o}")


def read_elf(path):
    result = run(["readelf", "--dynamic", path])
    entries = {}
    for kind, value in re.findall(r"\((\w+)\)\s+[^\[]*\[([^\]]*)\]", result.stdout):
        entries.setdefault(kind, []).append(value)
    return entries


def check_binaries(root, url, build):
    program = read_elf(root / "usr/bin" / PROGRAM)
    library = read_elf(root / LIBRARY_DIR / LIBRARY)
    if program.get("RUNPATH") != [RUNPATH]:
        fail(f"the program's RUNPATH is {program.get('RUNPATH')}, expected [{RUNPATH!r}]")
    if "RPATH" in program or "RPATH" in library or "RUNPATH" in library:
        fail(f"unexpected search paths: program {program.get('RPATH')}, library "
             f"{library.get('RPATH')} {library.get('RUNPATH')}")
    if LIBRARY not in program.get("NEEDED", []):
        fail(f"the program does not link {LIBRARY}: {program.get('NEEDED')}")
    if library.get("SONAME") != [LIBRARY]:
        fail(f"the library's SONAME is {library.get('SONAME')}, expected [{LIBRARY!r}]")
    data = (root / LIBRARY_DIR / LIBRARY).read_bytes()
    # QStringLiteral keeps the address as UTF-16.
    if url.encode("utf-16-le") not in data and url.encode() not in data:
        fail(f"the packaged library does not hold the build's backend address {url}")
    for path in (root / "usr/bin" / PROGRAM, root / LIBRARY_DIR / LIBRARY):
        if str(build).encode() in path.read_bytes():
            fail(f"{path.relative_to(root)} names the build folder {build}")


# ---- hardening and the debug package --------------------------------------------------------------------------

def distribution_flags():
    """The compiler flags Debian builds its packages with, as dpkg-buildflags gives them to every package here."""
    env = dict(os.environ, DEB_BUILD_MAINT_OPTIONS="hardening=+all")
    result = run(["dpkg-buildflags", "--get", "CXXFLAGS"], env=env)
    if result.returncode != 0:
        fail(f"dpkg-buildflags ended with {result.returncode}: {result.stderr}")
    return result.stdout.split()


def required_switches():
    """The code-generating switches every compilation unit of the package must have been compiled with: those of
    dpkg-buildflags (the file-prefix map aside, which GCC does not record) and the stack-clash and control-flow
    protections that dpkg 1.22 adds to them (Debian 12 has dpkg 1.21)."""
    switches = {flag for flag in distribution_flags() if flag.startswith("-f") and "prefix-map" not in flag}
    switches.add("-fstack-clash-protection")
    if platform.machine() in ("x86_64", "i686"):
        switches.add("-fcf-protection")
    return switches


def startup_files_marked(compiler):
    """Whether the C library's startup files carry the x86 control-flow marking (IBT and SHSTK). The linker marks
    a program or library only when every object it links is marked; Debian 12's glibc 2.36 startup files are not
    (and their _init, which the dynamic loader calls indirectly, has no endbr64), so nothing linked on it is."""
    for name in ("Scrt1.o", "crti.o", "crtn.o"):
        path = run([compiler, f"-print-file-name={name}"]).stdout.strip()
        if not re.search(r"x86 feature: IBT, SHSTK", run(["readelf", "--notes", path]).stdout):
            return False
    return True


def parse_hardening_check(output):
    reports, current = {}, None
    for line in output.splitlines():
        if line and not line.startswith((" ", "\t")) and line.endswith(":"):
            current = reports.setdefault(line[:-1], {})
        elif current is not None and line.startswith(" ") and ":" in line:
            name, value = line.strip().split(":", 1)
            current[name] = value.strip()
    return reports


def check_hardening(root, compiler):
    """hardening-check on the package's program and library: every protection it can see must be there."""
    step("hardening-check")
    files = [root / path.lstrip("/") for path in ELF_FILES]
    result = run(["hardening-check", "--verbose", *files])
    reports = parse_hardening_check(result.stdout)
    control_flow_possible = platform.machine() in ("x86_64", "i686") and startup_files_marked(compiler)
    for path, file in zip(ELF_FILES, files):
        report = reports.get(str(file))
        if report is None:
            fail(f"hardening-check ({result.returncode}) said nothing of {path}:\n{result.stdout}{result.stderr}")
            continue
        wanted = {
            "Position Independent Executable":
                "yes" if path in EXECUTABLES else "no, regular shared library (ignored)",
            "Stack protected": "yes",
            "Read-only relocations": "yes",
            "Immediate binding": "yes",
        }
        for name, value in wanted.items():
            if report.get(name) != value:
                fail(f"hardening-check of {path}: {name}: {report.get(name)!r}, expected {value!r}")
        if not report.get("Fortify Source functions", "").startswith("yes"):
            fail(f"hardening-check of {path}: Fortify Source functions: {report.get('Fortify Source functions')!r}")
        # hardening-check knows one shape of the stack-clash probe loop, not GCC 12's: it says "unknown" for probed
        # code as for code with no frame over a page. The probes themselves are looked for below.
        clash = report.get("Stack clash protection", "")
        if clash != "yes" and not clash.startswith("unknown"):
            fail(f"hardening-check of {path}: Stack clash protection: {clash!r}")
        control_flow = report.get("Control flow integrity")
        if control_flow != "yes" and (control_flow_possible or control_flow != "no, not found!"):
            fail(f"hardening-check of {path}: Control flow integrity: {control_flow!r}")
        print(f"   {path}: " + "; ".join(f"{name}: {value}" for name, value in report.items()))
    if not control_flow_possible:
        print("   the C library's startup files carry no control-flow marking, so no program linked with them can; "
              "every compilation unit's -fcf-protection is checked in the debug information")
    # A frame over a page is probed page by page (sub rsp,0x1000; or [rsp],0): the library has such frames (the HTTP
    # parser's buffer on the stack), and only -fstack-clash-protection puts the probes there.
    library = root / LIBRARY_DIR / LIBRARY
    code = run(["objdump", "--disassemble", "--no-show-raw-insn", "-M", "intel", library]).stdout
    probes = len(re.findall(r"sub\s+rsp,0x1000\n[^\n]*or\s+QWORD PTR \[rsp\],0x0", code))
    if probes == 0:
        fail(f"no stack-clash probes in {LIBRARY}")
    else:
        print(f"   {probes} stack-clash probes in {LIBRARY}")


def switch_kind(word):
    """What a compiler switch sets, whichever way: -fstack-protector-strong, -fno-stack-protector -> stack-protector;
    -fcf-protection=full -> cf-protection."""
    if not word.startswith("-f"):
        return None
    name = word[2:].split("=", 1)[0]
    name = name[3:] if name.startswith("no-") else name
    return "stack-protector" if name.startswith("stack-protector") else name


def build_id(path):
    match = re.search(r"Build ID: ([0-9a-f]+)", run(["readelf", "--notes", path]).stdout)
    return match.group(1) if match else None


def section_names(path):
    return set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", run(["readelf", "--wide", "--sections", path]).stdout,
                          re.MULTILINE))


def debug_link(path, scratch):
    """The name and CRC-32 that the .gnu_debuglink section of path names, or None."""
    dumped = scratch / "debuglink"
    result = run(["objcopy", "--dump-section", f".gnu_debuglink={dumped}", path, scratch / "discarded"])
    if result.returncode != 0 or not dumped.is_file():
        return None
    data = dumped.read_bytes()
    name, _, _ = data.partition(b"\0")
    crc_at = (len(name) + 1 + 3) // 4 * 4
    return name.decode(), int.from_bytes(data[crc_at:crc_at + 4], "little")


def compilation_units(path):
    """(name, producer) of every compilation unit in the DWARF of path."""
    output = run(["readelf", "--debug-dump=info", "--dwarf-depth=1", path]).stdout
    units = []
    for unit in re.split(r"Compilation Unit @", output)[1:]:
        producer = re.search(r"DW_AT_producer\s*:(?: \([^)]*\):)? (.*)", unit)
        name = re.search(r"DW_AT_name\s*:(?: \([^)]*\):)? (.*)", unit)
        units.append((name.group(1).strip() if name else "?", producer.group(1).strip() if producer else ""))
    return units


def check_debug_package(args, root, debug_root, ddeb, version, architecture, scratch):
    """The debug package holds, for the build-id of each ELF file of the package, that file's debug information,
    which the package's files no longer hold; and that information says how every part was compiled."""
    step("the debug package")
    fields = control_fields(ddeb)
    for name, value in (("Package", DEBUG_PACKAGE), ("Version", version), ("Architecture", architecture),
                        ("Section", "debug"), ("Depends", f"{PACKAGE} (= {version})"),
                        ("Auto-Built-Package", "debug-symbols")):
        if fields.get(name) != value:
            fail(f"{DEBUG_PACKAGE}: control field {name} is {fields.get(name)!r}, expected {value!r}")
    ids = {}
    for path in ELF_FILES:
        file = root / path.lstrip("/")
        ids[path] = build_id(file)
        if not ids[path]:
            fail(f"{path} has no build-id")
            continue
        leftover = sorted(name for name in section_names(file) if name.startswith(".debug_") or name == ".symtab")
        if leftover:
            fail(f"{path} is not stripped: {leftover}")
    if None in ids.values():
        return
    if sorted(fields.get("Build-Ids", "").split()) != sorted(ids.values()):
        fail(f"{DEBUG_PACKAGE}: Build-Ids is {fields.get('Build-Ids')!r}, expected {sorted(ids.values())}")
    debug_files = {path: f"/usr/lib/debug/.build-id/{bid[:2]}/{bid[2:]}.debug" for path, bid in ids.items()}
    doc_link = f"/usr/share/doc/{DEBUG_PACKAGE}"
    check_file_list(debug_root, expected=sorted(debug_files.values()) + [doc_link], executables=set(),
                    links={doc_link: PACKAGE}, package=DEBUG_PACKAGE)
    switches = required_switches()
    source = str(Path(args.source).resolve())
    for path, debug_path in debug_files.items():
        debug_file = debug_root / debug_path.lstrip("/")
        if not debug_file.is_file():
            continue
        if build_id(debug_file) != ids[path]:
            fail(f"{debug_path} has the build-id {build_id(debug_file)}, not that of {path}")
        if not {".debug_info", ".debug_line", ".symtab"} <= section_names(debug_file):
            fail(f"{debug_path} lacks debug sections: {sorted(section_names(debug_file))}")
        link = debug_link(root / path.lstrip("/"), scratch)
        if link is None:
            fail(f"{path} has no .gnu_debuglink")
        elif link != (Path(debug_path).name, zlib.crc32(debug_file.read_bytes())):
            fail(f"the .gnu_debuglink of {path} is {link}, which does not name {debug_path} and its CRC")
        units = compilation_units(debug_file)
        if not units:
            fail(f"{debug_path} describes no compilation unit")
        wrong = []
        for name, producer in units:
            if source in name:
                fail(f"{path}: the compilation unit {name} names the source folder")
            if not producer.startswith("GNU C"):
                continue
            words = producer.split()
            # The last switch of a kind wins: -fstack-protector-strong then -fno-stack-protector is no protector.
            missing = sorted(switch for switch in switches
                             if [word for word in words if switch_kind(word) == switch_kind(switch)][-1:]
                             not in ([switch], [switch + "=full"]))
            levels = [word for word in words if re.fullmatch(r"-O\w*", word)]
            if levels[-1:] != ["-O2"]:
                missing.append(f"-O2 last (has {' '.join(levels)})")
            if missing:
                wrong.append(f"{name} lacks {' '.join(missing)}")
        if wrong:
            shown = "\n   ".join(wrong[:5])
            fail(f"{path}: {len(wrong)} of {len(units)} compilation units were not compiled as the distribution "
                 f"compiles:\n   {shown}" + (f"\n   and {len(wrong) - 5} more" if len(wrong) > 5 else ""))
        print(f"   {path}: build-id {ids[path]}, {len(units)} compilation units, "
              f"{debug_file.stat().st_size // 1024} KiB of debug information")


# ---- the files that describe the package ------------------------------------------------------------------------

def parse_control_paragraphs(text):
    paragraphs = []
    for block in re.split(r"\n\s*\n", text.strip()):
        fields, name = {}, None
        for line in block.splitlines():
            if line.startswith((" ", "\t")) and name:
                fields[name] += "\n" + line
            else:
                name, _, value = line.partition(":")
                fields[name] = value.strip()
        paragraphs.append(fields)
    return paragraphs


def check_copyright(root):
    """Debian's machine-readable copyright file: every Files paragraph names files the package holds, and every
    licence it names is given."""
    path = root / "usr/share/doc" / PACKAGE / "copyright"
    paragraphs = parse_control_paragraphs(path.read_text(encoding="utf-8"))
    if not paragraphs or not paragraphs[0].get("Format", "").startswith("https://www.debian.org/doc/packaging-manuals/"
                                                                          "copyright-format/1.0"):
        fail("the copyright file does not start with the header of the machine-readable format")
        return
    held = [name.lstrip("/") for name in package_files(root)]
    given = {fields["License"].split("\n")[0].strip() for fields in paragraphs[1:]
             if "License" in fields and "Files" not in fields}
    used = set()
    for fields in paragraphs[1:]:
        if "Files" not in fields:
            continue
        for pattern in fields["Files"].split():
            if not any(fnmatch.fnmatchcase(name, pattern) for name in held):
                fail(f"the copyright file's paragraph Files: {pattern} names no file of the package")
        first, _, text = fields.get("License", "").partition("\n")
        names = set(re.split(r"\s+(?:and|or)\s+", first.strip())) - {""}
        if not names:
            fail(f"the copyright paragraph Files: {fields['Files']} names no licence")
        used |= names
        if len(names) > 1 or not text.strip():
            for name in sorted(names - given):
                fail(f"the copyright file names the licence {name} but does not give it")
    for name in sorted(given - used):
        fail(f"the copyright file gives the licence {name}, which no file of the package is under")


def check_changelog(root, version):
    path = root / "usr/share/doc" / PACKAGE / "changelog.Debian.gz"
    first = gzip.decompress(path.read_bytes()).decode("utf-8").splitlines()[0]
    if not first.startswith(f"{PACKAGE} ({version}) "):
        fail(f"the changelog's entry is not for {PACKAGE} {version}: {first!r}")


def parse_desktop_entry(path):
    entry, group = {}, None
    for line in path.read_text(encoding="utf-8").splitlines():
        if line.startswith("["):
            group = line.strip()
        elif group == "[Desktop Entry]" and "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            entry[key.strip()] = value.strip()
    return entry


def check_desktop_entry(root):
    path = root / "usr/share/applications" / DESKTOP_ID
    result = run(["desktop-file-validate", path])
    if result.returncode != 0 or result.stdout.strip() or result.stderr.strip():
        fail(f"desktop-file-validate ({result.returncode}):\n{result.stdout}{result.stderr}")
    entry = parse_desktop_entry(path)
    words = entry.get("Exec", "").split()
    if not words or not (root / "usr/bin" / words[0]).is_file():
        fail(f"Exec does not start a program of the package: {entry.get('Exec')!r}")
    if "%u" not in words:
        fail(f"Exec does not pass the address (%u): {entry.get('Exec')!r}")
    if SCHEME_MIME not in entry.get("MimeType", "").split(";"):
        fail(f"MimeType does not claim {SCHEME_MIME}: {entry.get('MimeType')!r}")
    icon = entry.get("Icon", "")
    if icon != COMPONENT_ID:
        fail(f"Icon={icon!r} is not the AppStream id {COMPONENT_ID!r}")
    if not (root / f"usr/share/icons/hicolor/48x48/apps/{icon}.png").is_file():
        fail(f"no icon of the theme for Icon={icon!r}")
    return entry


def check_metainfo(root, source, version):
    path = root / "usr/share/metainfo" / f"{COMPONENT_ID}.metainfo.xml"
    result = run(["appstreamcli", "validate", "--no-net", "--explain", path])
    if result.returncode != 0:
        fail(f"appstreamcli validate ({result.returncode}):\n{result.stdout}{result.stderr}")
    component = ElementTree.parse(path).getroot()
    if component.findtext("id") != COMPONENT_ID:
        fail(f"the component id is {component.findtext('id')!r}")
    if component.findtext("launchable[@type='desktop-id']") != DESKTOP_ID:
        fail(f"the launchable is {component.findtext('launchable')!r}, expected {DESKTOP_ID!r}")
    releases = component.findall("releases/release")
    if [release.get("version") for release in releases] != [version]:
        fail(f"the releases are {[release.get('version') for release in releases]}, expected [{version!r}]")
    if not all(re.fullmatch(r"\d{4}-\d{2}-\d{2}", release.get("date", "")) for release in releases):
        fail("a release has no date of the form YYYY-MM-DD")
    if component.find("content_rating[@type='oars-1.1']") is None:
        fail("no OARS 1.1 content rating")
    screenshots = component.findall("screenshots/screenshot")
    if not screenshots or [shot.get("type") for shot in screenshots].count("default") != 1:
        fail("the screenshots are missing or do not have exactly one default")
    shown = set()
    for shot in screenshots:
        image, caption = shot.findtext("image", "").strip(), shot.findtext("caption", "").strip()
        name = image.rsplit("/", 1)[-1]
        if not caption:
            fail(f"the screenshot {image} has no caption")
        if not re.match(r"https?://[^/]+/", image):
            fail(f"the screenshot {image!r} is not a web address")
        if not (Path(source) / "docs/screenshots" / name).is_file():
            fail(f"the screenshot {name} is not one of docs/screenshots")
        shown.add(name)
    if len(shown) != len(screenshots):
        fail("a screenshot appears twice")


# ---- the program, started from the unpacked files -------------------------------------------------------------

def start_display():
    """An Xvfb of its own on a free display number; returns (process, ":N")."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x900x24",
                               "-nolisten", "tcp"], pass_fds=(write_end,),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    deadline = time.monotonic() + WAIT
    while not number.endswith(b"\n") and time.monotonic() < deadline:
        ready, _, _ = select.select([read_end], [], [], deadline - time.monotonic())
        if not ready:
            break
        chunk = os.read(read_end, 16)
        if not chunk:
            break
        number += chunk
    os.close(read_end)
    if not number.strip().isdigit():
        server.kill()
        raise RuntimeError("Xvfb did not tell its display number")
    return server, f":{number.strip().decode()}"


def top_level_window(display, pid):
    """The mapped top-level window of process pid (no window manager: the root's children), or None."""
    pid_atom = display.intern_atom("_NET_WM_PID")
    for window in display.screen().root.query_tree().children:
        try:
            prop = window.get_full_property(pid_atom, X.AnyPropertyType)
            viewable = window.get_attributes().map_state == X.IsViewable
        except Exception:  # a window that went away while we looked
            continue
        if prop is not None and len(prop.value) and prop.value[0] == pid and viewable:
            return window
    return None


def wait_until(condition, limit=WAIT):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(POLL)
    return condition()


def check_program_starts(root, private, entry):
    step("starting the unpacked program under Xvfb")
    home, runtime = private / "home", private / "run"
    home.mkdir()
    runtime.mkdir(mode=0o700)
    server, display_name = start_display()
    # Nothing of this machine's or of the build's set-up: no library path (the run path must find the library),
    # a home of its own, no session bus (the credential store is then memory only).
    env = {"PATH": "/usr/bin:/bin", "HOME": str(home), "XDG_RUNTIME_DIR": str(runtime),
           "XDG_CONFIG_HOME": str(home / ".config"), "XDG_DATA_HOME": str(home / ".local/share"),
           "XDG_CACHE_HOME": str(home / ".cache"), "DISPLAY": display_name, "QT_QPA_PLATFORM": "xcb",
           "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/bus", "LANG": "C.UTF-8"}
    program_path = root / "usr/bin" / entry.get("Exec", PROGRAM).split()[0]
    log = private / "program.log"
    program = display = None
    try:
        with open(log, "w") as output:
            program = subprocess.Popen([program_path], env=env, stdout=output, stderr=subprocess.STDOUT)
        display = xdisplay.Display(display_name)
        window = wait_until(lambda: program.poll() is not None or top_level_window(display, program.pid))
        if program.poll() is not None:
            fail(f"the program ended with {program.returncode} before it showed a window:\n{log.read_text()}")
            return
        if window is None:
            fail(f"the program showed no window within {WAIT:.0f} s:\n{log.read_text()}")
            return
        wm_class = window.get_wm_class() or ()
        if entry.get("StartupWMClass") not in wm_class:
            fail(f"the window's class {wm_class} does not match StartupWMClass={entry.get('StartupWMClass')}")
        with open(f"/proc/{program.pid}/maps") as maps:
            loaded = {line.split()[-1] for line in maps if line.rstrip().endswith(LIBRARY)}
        packaged = str((root / LIBRARY_DIR / LIBRARY).resolve())
        if loaded != {packaged}:
            fail(f"the program loaded {sorted(loaded)}, expected the packaged {packaged}")
        step(f"window {window.id:#x} of process {program.pid}, class {wm_class}")
        # Closed as a window manager closes it; the program then ends by itself.
        protocols, delete = display.intern_atom("WM_PROTOCOLS"), display.intern_atom("WM_DELETE_WINDOW")
        window.send_event(protocol.event.ClientMessage(window=window, client_type=protocols,
                                                       data=(32, [delete, X.CurrentTime, 0, 0, 0])),
                          event_mask=X.NoEventMask)
        display.sync()
        if not wait_until(lambda: program.poll() is not None):
            fail(f"the program did not end within {WAIT:.0f} s of its window being closed")
        elif program.returncode != 0:
            fail(f"the program ended with {program.returncode} after its window was closed:\n{log.read_text()}")
    finally:
        if display is not None:
            display.close()
        if program is not None and program.poll() is None:
            program.kill()
            program.wait()
        server.send_signal(signal.SIGTERM)
        server.wait()


def check_scheme_handler(root, private):
    """The desktop database built from the unpacked files names the program for the sign-in scheme."""
    step("the desktop database and xdg-mime")
    empty = private / "empty"
    for folder in ("home", "config", "config-dirs", "data", "data-dirs"):
        (empty / folder).mkdir(parents=True)

    def query(data_dirs):
        env = {"PATH": "/usr/bin:/bin", "HOME": str(empty / "home"), "XDG_CONFIG_HOME": str(empty / "config"),
               "XDG_CONFIG_DIRS": str(empty / "config-dirs"), "XDG_DATA_HOME": str(empty / "data"),
               "XDG_DATA_DIRS": str(data_dirs)}
        result = run(["xdg-mime", "query", "default", SCHEME_MIME], env=env)
        return result.stdout.strip()

    # Without the package's files nothing handles the scheme, so what follows comes from them.
    if query(empty / "data-dirs"):
        fail(f"xdg-mime names a handler of {SCHEME_MIME} without the package's files: {query(empty / 'data-dirs')}")
    applications = root / "usr/share/applications"
    result = run(["update-desktop-database", applications])
    if result.returncode != 0:
        fail(f"update-desktop-database ({result.returncode}): {result.stdout}{result.stderr}")
    cache = applications / "mimeinfo.cache"
    lines = cache.read_text().splitlines() if cache.is_file() else []
    if f"{SCHEME_MIME}={DESKTOP_ID};" not in lines:
        fail(f"the desktop database does not name {DESKTOP_ID} for {SCHEME_MIME}: {lines}")
    handler = query(root / "usr/share")
    if handler != DESKTOP_ID:
        fail(f"xdg-mime query default {SCHEME_MIME} answered {handler!r}, expected {DESKTOP_ID!r}")


def check_package(args):
    work = Path(args.work)
    out = work / "out"
    shutil.rmtree(out, ignore_errors=True)
    made = make_package(args, out)
    if made is None:
        return
    deb, ddeb, architecture, version = made
    check_version(args, version)
    check_control(deb, architecture, version)
    check_lintian(deb, ddeb)
    with tempfile.TemporaryDirectory(prefix="unpacked-", dir=work) as folder:
        private = Path(folder)
        root, debug_root, scratch = private / "root", private / "debug-root", private / "scratch"
        scratch.mkdir()
        for package, into in ((deb, root), (ddeb, debug_root)):
            result = run(["dpkg-deb", "-x", package, into])
            if result.returncode != 0:
                fail(f"dpkg-deb -x {package.name} ended with {result.returncode}: {result.stderr}")
                return
        step("the unpacked files")
        check_file_list(root)
        check_binaries(root, args.url, Path(args.build).resolve())
        check_copyright(root)
        check_changelog(root, version)
        check_hardening(root, args.cxx)
        check_debug_package(args, root, debug_root, ddeb, version, architecture, scratch)
        entry = check_desktop_entry(root)
        check_metainfo(root, args.source, args.version)
        check_program_starts(root, private, entry)
        check_scheme_handler(root, private)


# ---- the refusal of an unconfigured build ---------------------------------------------------------------------

REFUSALS = [
    # (what is missing, backend address, publishable key, the setting the message must name)
    ("both settings", "", "", "PELTO_BACKEND_URL and PELTO_PUBLISHABLE_KEY are empty"),
    ("the address", "", "KEY", "PELTO_BACKEND_URL is empty"),
    ("the key", "URL", "", "PELTO_PUBLISHABLE_KEY is empty"),
    ("the key (blanks only)", "URL", " \t ", "PELTO_PUBLISHABLE_KEY is empty"),
    ("the address (blanks only)", "  ", "KEY", "PELTO_BACKEND_URL is empty"),
]


def check_refusals(args):
    work = Path(args.work)
    for what, url, key, named in REFUSALS:
        url, key = url.replace("URL", args.url), key.replace("KEY", args.key)
        out = work / "refused"
        shutil.rmtree(out, ignore_errors=True)
        result = cpack(args, out, url, key)
        # CMake wraps a long message over several lines.
        output = " ".join((result.stdout + result.stderr).split())
        if result.returncode == 0:
            fail(f"without {what}: cpack made a package")
        if "Not packaging an unconfigured build" not in output or named not in output:
            fail(f"without {what}: the message does not say that {named}:\n{output}")
        if "-DPELTO_BACKEND_URL=" not in output or "--target package" not in output:
            fail(f"without {what}: the message does not say how to configure and package:\n{output}")
        if list(out.rglob("*.deb")):
            fail(f"without {what}: a package was left in {out}")
        step(f"refused without {what}")
    shutil.rmtree(work / "refused", ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=("package", "refusals"))
    for name in ("cpack", "build", "project", "component", "url", "key", "work"):
        parser.add_argument(f"--{name}", required=True)
    for name in ("source", "version", "debian-revision", "cxx"):
        parser.add_argument(f"--{name}")
    args = parser.parse_args()
    Path(args.work).mkdir(parents=True, exist_ok=True)
    started = time.monotonic()
    if args.mode == "package":
        check_package(args)
    else:
        check_refusals(args)
    if failures:
        print(f"{len(failures)} check(s) failed ({time.monotonic() - started:.1f} s)")
        return 1
    print(f"{args.mode}: all checks passed ({time.monotonic() - started:.1f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
