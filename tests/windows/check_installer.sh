#!/usr/bin/env bash
# The Windows installer under Wine (scripts/windows/test): installed silently, it puts the program with every DLL it
# loads into the user's programs folder, a Start menu entry and the sign-in scheme into the user's part of the
# system, and the installed program starts; the uninstaller, run silently, leaves none of it, and takes the
# program's session out of the Credential Manager.
#
#   check_installer.sh WINDOWS_BUILD_DIR   (WINEPREFIX and DISPLAY set)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$1
run=$repo/scripts/windows/wine-run
: "${WINEPREFIX:?}"

failures=0
check() { # description command...
    local what=$1
    shift
    if "$@"; then
        echo "ok   $what"
    else
        echo "FAIL $what"
        failures=$((failures + 1))
    fi
}
# Polls a condition, up to a minute: Wine's processes end in their own time.
eventually() {
    local _
    for _ in $(seq 600); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}
reg_value() { # key [value] → the value's data, or nothing
    local key=$1 name=${2:-}
    if [[ -n $name ]]; then
        "$run" reg query "$key" /v "$name" 2>/dev/null | tr -d '\r' | awk -v n="$name" 'index($0, n) { sub(/.*REG_[A-Z_]*[ \t]+/, ""); print; exit }'
    else
        "$run" reg query "$key" /ve 2>/dev/null | tr -d '\r' | awk '/REG_/ { sub(/.*REG_[A-Z_]*[ \t]+/, ""); print; exit }'
    fi
}
key_exists() { "$run" reg query "$1" >/dev/null 2>&1; }
key_missing() { ! key_exists "$1"; }
missing() { [[ ! -e $1 ]]; }

setup=$(find "$build/out" -maxdepth 1 -name 'PELTO-VARAREV-*-windows-x64-setup.exe' | head -n 1)
[[ -n $setup ]] || { echo "FAIL no installer in $build/out"; exit 1; }
user=$("$run" cmd /c 'echo %USERNAME%' 2>/dev/null | tr -d '\r')
home=$WINEPREFIX/drive_c/users/$user
folder="$home/AppData/Local/Programs/PELTO VARAREV"
shortcut="$home/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/PELTO VARAREV.lnk"
scheme='HKCU\Software\Classes\jp.pelto.vududed'
uninstall='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\jp.pelto.vududed'
session=jp.pelto.vududed/pelto.auth.session
tool=$build/bin/credential_tool.exe

# A clean start: no earlier installation, no scheme, no session.
"$run" reg delete "$scheme" /f >/dev/null 2>&1
rm -rf "$folder" "$shortcut"

echo "Installing $(basename "$setup") silently"
check "the installer ends with 0" "$run" "$setup" /S
for file in pelto_vududed.exe Qt6Core.dll Qt6Gui.dll Qt6Widgets.dll Qt6Network.dll libcurl.dll \
    libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll platforms/qwindows.dll styles/qwindowsvistastyle.dll \
    tls/qschannelbackend.dll imageformats/qico.dll uninstall.exe; do
    check "installed: $file" test -f "$folder/$file"
done
check "nothing of Qt Svg is needed" missing "$folder/Qt6Svg.dll"
check "a Start menu entry for the user" test -f "$shortcut"
check "the shortcut starts the installed program" grep -qa "pelto_vududed.exe" "$shortcut"
windows_folder='C:\users\'"$user"'\AppData\Local\Programs\PELTO VARAREV'
expected_command="\"$windows_folder\\pelto_vududed.exe\" \"%1\""
check "the scheme starts the installed program" test "$(reg_value "$scheme\\shell\\open\\command")" == "$expected_command"
check "the scheme is marked as one" key_exists "$scheme"
check "the scheme has an empty URL Protocol value" test "$("$run" reg query "$scheme" /v "URL Protocol" 2>/dev/null | grep -c 'URL Protocol')" -eq 1
check "the uninstaller is listed for the user" test "$(reg_value "$uninstall" DisplayName)" == "PELTO VARAREV"
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
# Read again while it differs: this check alone failed in one run of three here, right after the installer ended.
version_is() { test "$(reg_value "$uninstall" DisplayVersion)" == "$1"; }
check "its version is the project's ($version)" eventually version_is "$version"
version_is "$version" || echo "     the uninstaller's entry says: '$(reg_value "$uninstall" DisplayVersion)'"
check "nothing was written for all users" key_missing 'HKLM\Software\Classes\jp.pelto.vududed'

# The installed program starts with what was installed beside it: its log says so, and it runs on.
log="$home/AppData/Local/pelto_vududed/logs/pelto_vududed.log"
before=$(stat -c %s "$log" 2>/dev/null || echo 0)
QT_QPA_PLATFORM=offscreen "$run" "$folder/pelto_vududed.exe" >/dev/null 2>&1 &
program=$!
started() { [[ -f $log ]] && tail -c +$((before + 1)) "$log" | grep -q "PELTO VARAREV $version started"; }
check "the installed program starts and writes its log in %LOCALAPPDATA%" eventually started
check "the installed program runs on" kill -0 "$program"
kill "$program" 2>/dev/null
wait "$program" 2>/dev/null

# A session the program would have kept, for the uninstaller to take away.
check "a session in the Credential Manager (for the uninstaller to remove)" "$run" "$tool" write "$session" secret
check "... and a second part of it" "$run" "$tool" write "$session#2" secret

echo "Uninstalling silently"
# The uninstaller copies itself aside and returns at once; what it removes goes in its own time.
check "the uninstaller starts" "$run" "$folder/uninstall.exe" /S
check "the program's folder is gone" eventually missing "$folder"
check "the Start menu entry is gone" eventually missing "$shortcut"
check "the scheme is gone" eventually key_missing "$scheme"
check "the uninstaller's entry is gone" eventually key_missing "$uninstall"
no_credential() { ! "$run" "$tool" exists "$1"; }
check "the session is gone from the Credential Manager" eventually no_credential "$session"
check "... with its second part" eventually no_credential "$session#2"

# Installed again and the scheme taken over by another copy: the uninstaller leaves that copy's scheme alone.
check "installed again" "$run" "$setup" /S
"$run" reg add "$scheme\\shell\\open\\command" /ve /d '"C:\Other\pelto_vududed.exe" "%1"' /f >/dev/null 2>&1
check "uninstalled again" "$run" "$folder/uninstall.exe" /S
check "the folder is gone again" eventually missing "$folder"
check "the uninstaller's entry is gone again" eventually key_missing "$uninstall"
check "another copy's scheme stays" test "$(reg_value "$scheme\\shell\\open\\command")" == '"C:\Other\pelto_vududed.exe" "%1"'
"$run" reg delete "$scheme" /f >/dev/null 2>&1

if ((failures)); then
    echo "$failures installer checks failed"
    exit 1
fi
echo "Every installer check passed"
