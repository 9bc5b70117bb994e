#!/usr/bin/python3
"""Checks the packaging files of pelto_vududed.

Usage: check_packaging.py SOURCE_DIR [CONFIGURED_INFO_PLIST VERSION PROJECT_VERSION]

SOURCE_DIR is the top of the source tree. Without CONFIGURED_INFO_PLIST the
Info.plist template is checked with sample values in place of its placeholders;
with it, the file CMake configured is checked instead, and its versions must be
the project's: VERSION (shown to the user) and PROJECT_VERSION (the build number).

Prints one line per failed check and exits 1 if any failed, 0 otherwise.
Standard library only: CTest runs it with the system's /usr/bin/python3.
"""

import plistlib
import re
import sys
from pathlib import Path

SCHEME = "jp.pelto.vududed"
BUNDLE_ID = "jp.pelto.vududed"
EXECUTABLE = "pelto_vududed"
ICON = "pelto_vududed"
# The Linux desktop entry and its icon are named by the AppStream id.
APPSTREAM_ID = "jp.pelto.vududed"
PRODUCT_NAME = "PELTO VARAREV"

# Sample values for the template's placeholders; a placeholder that is used must show up in the result.
SAMPLE_VALUES = {
    "PELTO_BUNDLE_VERSION": "9.8.7-sample.6",
    "PROJECT_VERSION": "9.8.7",
}
PLACEHOLDER = re.compile(r"@([A-Za-z_][A-Za-z0-9_]*)@")

SANDBOX = "com.apple.security.app-sandbox"
NETWORK_CLIENT = "com.apple.security.network.client"
NETWORK_SERVER = "com.apple.security.network.server"
GET_TASK_ALLOW = "com.apple.security.get-task-allow"
RELEASE_ENTITLEMENTS = (SANDBOX, NETWORK_CLIENT, NETWORK_SERVER)

failures = []


def fail(message):
    failures.append(message)
    print(f"FAIL: {message}")


def read_bytes(path):
    try:
        return path.read_bytes()
    except OSError as error:
        fail(f"{path}: cannot read ({error.strerror})")
        return None


def parse_plist(path, data):
    try:
        value = plistlib.loads(data, fmt=plistlib.FMT_XML)
    except Exception as error:  # plistlib raises several kinds for broken XML
        fail(f"{path}: not a valid XML property list ({error})")
        return None
    if not isinstance(value, dict):
        fail(f"{path}: the top level is not a dictionary")
        return None
    return value


def check_xml_header(path, data):
    text = data.decode("utf-8", errors="replace")
    if "-//Apple//DTD PLIST 1.0//EN" not in text or "PropertyList-1.0.dtd" not in text:
        fail(f"{path}: no DOCTYPE of Apple's PropertyList-1.0.dtd")


# --- Info.plist -----------------------------------------------------------------------------------------------


def fill_template(path, data):
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        fail(f"{path}: not UTF-8")
        return None
    for name in SAMPLE_VALUES:
        if f"@{name}@" not in text:
            fail(f"{path}: placeholder @{name}@ is not used")
    unknown = sorted({m.group(1) for m in PLACEHOLDER.finditer(text)} - SAMPLE_VALUES.keys())
    for name in unknown:
        fail(f"{path}: unknown placeholder @{name}@ (configure_file would leave it empty)")
    if "${" in text:
        fail(f"{path}: contains a ${{...}} reference; the bundle step would configure it again")
    return PLACEHOLDER.sub(lambda m: SAMPLE_VALUES.get(m.group(1), ""), text).encode("utf-8")


def check_info_plist(source_dir, configured, versions):
    if configured is None:
        path = source_dir / "host" / "macos" / "Info.plist.in"
        data = read_bytes(path)
        if data is None:
            return
        check_xml_header(path, data)
        data = fill_template(path, data)
        if data is None:
            return
    else:
        path = configured
        data = read_bytes(path)
        if data is None:
            return
        check_xml_header(path, data)
        left = sorted({m.group(0) for m in PLACEHOLDER.finditer(data.decode("utf-8", errors="replace"))})
        for placeholder in left:
            fail(f"{path}: placeholder {placeholder} was not filled in")

    plist = parse_plist(path, data)
    if plist is None:
        return

    expected = {
        "CFBundleIdentifier": BUNDLE_ID,
        "CFBundleExecutable": EXECUTABLE,
        "CFBundleName": PRODUCT_NAME,
        "CFBundleDisplayName": PRODUCT_NAME,
        "CFBundleIconFile": ICON,
        "CFBundlePackageType": "APPL",
        "LSMinimumSystemVersion": "11.0",
    }
    for key, value in expected.items():
        if plist.get(key) != value:
            fail(f"{path}: {key} is {plist.get(key)!r}, expected {value!r}")
    if plist.get("NSHighResolutionCapable") is not True:
        fail(f"{path}: NSHighResolutionCapable is not true")

    for key in ("CFBundleShortVersionString", "CFBundleVersion"):
        value = plist.get(key)
        if not isinstance(value, str) or not value.strip():
            fail(f"{path}: {key} is missing or empty")
    wanted = versions or (SAMPLE_VALUES["PELTO_BUNDLE_VERSION"], SAMPLE_VALUES["PROJECT_VERSION"])
    if plist.get("CFBundleShortVersionString") != wanted[0]:
        fail(f"{path}: CFBundleShortVersionString is {plist.get('CFBundleShortVersionString')!r}, expected {wanted[0]!r}")
    if plist.get("CFBundleVersion") != wanted[1]:
        fail(f"{path}: CFBundleVersion is {plist.get('CFBundleVersion')!r}, expected {wanted[1]!r}")

    url_types = plist.get("CFBundleURLTypes")
    if not isinstance(url_types, list) or not url_types:
        fail(f"{path}: CFBundleURLTypes is missing or not a non-empty array")
        return
    entries = [entry for entry in url_types if isinstance(entry, dict)
               and isinstance(entry.get("CFBundleURLSchemes"), list) and SCHEME in entry["CFBundleURLSchemes"]]
    if not entries:
        fail(f"{path}: no CFBundleURLTypes entry names the scheme {SCHEME} in CFBundleURLSchemes")
        return
    entry = entries[0]
    if entry.get("CFBundleURLName") != SCHEME:
        fail(f"{path}: CFBundleURLName of the {SCHEME} entry is {entry.get('CFBundleURLName')!r}")
    if entry.get("CFBundleTypeRole") != "Viewer":
        fail(f"{path}: CFBundleTypeRole of the {SCHEME} entry is {entry.get('CFBundleTypeRole')!r}, expected 'Viewer'")


# --- entitlements ---------------------------------------------------------------------------------------------


def load_entitlements(path):
    data = read_bytes(path)
    if data is None:
        return None
    check_xml_header(path, data)
    return parse_plist(path, data)


def check_entitlements(source_dir):
    release_path = source_dir / "host" / "macos" / "pelto_vududed.entitlements"
    development_path = source_dir / "host" / "macos" / "pelto_vududed.development.entitlements"
    release = load_entitlements(release_path)
    development = load_entitlements(development_path)

    if release is not None:
        for key in RELEASE_ENTITLEMENTS:
            if release.get(key) is not True:
                fail(f"{release_path}: {key} is not true")
        if GET_TASK_ALLOW in release:
            fail(f"{release_path}: has {GET_TASK_ALLOW}; a release build must not let a debugger attach")

    if development is not None:
        for key in RELEASE_ENTITLEMENTS + (GET_TASK_ALLOW,):
            if development.get(key) is not True:
                fail(f"{development_path}: {key} is not true")

    if release is not None and development is not None:
        rest = {key: value for key, value in development.items() if key != GET_TASK_ALLOW}
        if rest != {key: value for key, value in release.items() if key != GET_TASK_ALLOW}:
            fail(f"{development_path}: differs from {release_path.name} by more than {GET_TASK_ALLOW}")


# --- icon set -------------------------------------------------------------------------------------------------

# The icon types of the bundle's icon set and the pixel size of the PNG each holds.
ICON_TYPES = {"icp4": 16, "icp5": 32, "icp6": 64, "ic07": 128, "ic08": 256, "ic09": 512, "ic10": 1024,
              "ic11": 32, "ic12": 64, "ic13": 256, "ic14": 512}


def check_icon_set(source_dir):
    path = source_dir / "assets" / "branding" / f"{ICON}.icns"
    data = read_bytes(path)
    if data is None:
        return
    if data[:4] != b"icns" or int.from_bytes(data[4:8], "big") != len(data):
        fail(f"{path}: not an icon set (magic or length wrong)")
        return
    seen, pos = set(), 8
    while pos < len(data):
        kind, length = data[pos:pos + 4].decode("latin-1"), int.from_bytes(data[pos + 4:pos + 8], "big")
        if length < 8 or pos + length > len(data):
            fail(f"{path}: entry {kind!r} at byte {pos} runs past the end")
            return
        body = data[pos + 8:pos + length]
        pos += length
        if kind not in ICON_TYPES:
            fail(f"{path}: unexpected entry {kind!r}")
            continue
        size = ICON_TYPES[kind]
        if body[:8] != b"\x89PNG\r\n\x1a\n" or body[12:16] != b"IHDR":
            fail(f"{path}: entry {kind} is not a PNG")
            continue
        width, height = int.from_bytes(body[16:20], "big"), int.from_bytes(body[20:24], "big")
        if (width, height) != (size, size):
            fail(f"{path}: entry {kind} is {width} x {height}, expected {size} x {size}")
        seen.add(kind)
    for kind in sorted(ICON_TYPES.keys() - seen):
        fail(f"{path}: no {kind} entry ({ICON_TYPES[kind]} pixels)")


# --- .desktop entry -------------------------------------------------------------------------------------------

DESKTOP_GROUP = re.compile(r"^\[([^\[\]]+)\]$")
DESKTOP_KEY = re.compile(r"^([A-Za-z0-9-]+(?:\[[^\]=]+\])?)\s*=\s*(.*)$")


def parse_desktop(path, text):
    """Returns {group: {key: value}}; reports lines that are not key=value, a group header or a comment."""
    groups = {}
    group = None
    for number, line in enumerate(text.splitlines(), start=1):
        stripped = line.strip()
        if not stripped or stripped.startswith("#"):
            continue
        match = DESKTOP_GROUP.match(stripped)
        if match:
            group = match.group(1)
            if group in groups:
                fail(f"{path}:{number}: group [{group}] appears twice")
            groups.setdefault(group, {})
            continue
        match = DESKTOP_KEY.match(line)
        if not match:
            fail(f"{path}:{number}: not a key=value line, a group header or a comment: {line!r}")
            continue
        if group is None:
            fail(f"{path}:{number}: key {match.group(1)} comes before any group header")
            continue
        key, value = match.group(1), match.group(2)
        if key in groups[group]:
            fail(f"{path}:{number}: key {key} appears twice in [{group}]")
        groups[group][key] = value
    return groups


def desktop_list(value):
    return [item for item in (value or "").split(";") if item]


def check_desktop(source_dir):
    path = source_dir / "host" / "linux" / f"{APPSTREAM_ID}.desktop"
    data = read_bytes(path)
    if data is None:
        return
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        fail(f"{path}: not UTF-8")
        return
    groups = parse_desktop(path, text)
    first = next((line.strip() for line in text.splitlines() if line.strip() and not line.strip().startswith("#")),
                 None)
    if "Desktop Entry" not in groups:
        fail(f"{path}: no [Desktop Entry] group")
        return
    if first != "[Desktop Entry]":
        fail(f"{path}: [Desktop Entry] is not the first group")
    entry = groups["Desktop Entry"]

    if entry.get("Type") != "Application":
        fail(f"{path}: Type is {entry.get('Type')!r}, expected 'Application'")
    if entry.get("Name") != PRODUCT_NAME:
        fail(f"{path}: Name is {entry.get('Name')!r}, expected {PRODUCT_NAME!r}")
    exec_line = entry.get("Exec", "")
    exec_words = exec_line.split()
    if not exec_words or exec_words[0] != EXECUTABLE:
        fail(f"{path}: Exec does not start the program {EXECUTABLE}: {exec_line!r}")
    if "%u" not in exec_words:
        fail(f"{path}: Exec has no %u for the sign-in URL: {exec_line!r}")
    if entry.get("Icon") != APPSTREAM_ID:
        fail(f"{path}: Icon is {entry.get('Icon')!r}, expected {APPSTREAM_ID!r}")
    if f"x-scheme-handler/{SCHEME}" not in desktop_list(entry.get("MimeType")):
        fail(f"{path}: MimeType does not list x-scheme-handler/{SCHEME}")
    if entry.get("Terminal", "false") != "false":
        fail(f"{path}: Terminal is not false")
    if entry.get("StartupWMClass") != EXECUTABLE:
        fail(f"{path}: StartupWMClass is {entry.get('StartupWMClass')!r}, expected {EXECUTABLE!r}")


def main(argv):
    if len(argv) not in (2, 5):
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    source_dir = Path(argv[1])
    configured = Path(argv[2]) if len(argv) == 5 else None
    versions = (argv[3], argv[4]) if len(argv) == 5 else None
    if not source_dir.is_dir():
        fail(f"{source_dir}: not a directory")
        return 1

    check_info_plist(source_dir, configured, versions)
    check_entitlements(source_dir)
    check_icon_set(source_dir)
    check_desktop(source_dir)

    if failures:
        print(f"{len(failures)} packaging check(s) failed")
        return 1
    print("packaging files: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
