#!/usr/bin/env bash
# Builds one client library's driver into a folder and prints the command that runs it, as a JSON array.
#
#   drivers/build.sh LANGUAGE FOLDER      LANGUAGE: python | csharp | c
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
language=${1:?usage: build.sh python|csharp|c FOLDER}
work=${2:?usage: build.sh python|csharp|c FOLDER}
mkdir -p "$work"
case $language in
python)
    driver=(python3 -B "$here/driver.py")
    ;;
csharp)
    command -v mcs >/dev/null || { echo "mcs is missing (Debian package mono-mcs)" >&2; exit 1; }
    mcs -langversion:7.2 -warnaserror+ -warn:4 -target:library -out:"$work/PeltoAdapter.dll" "$root/sdk/csharp/PeltoAdapter.cs" >&2
    mcs -langversion:7.2 -warnaserror+ -r:"$work/PeltoAdapter.dll" -out:"$work/Driver.exe" "$here/Driver.cs" >&2
    driver=(mono "$work/Driver.exe")
    ;;
c)
    # With the address and undefined-behaviour checks: the library works in fixed buffers. Without them when
    # timing (PELTO_DRIVER_PLAIN=1).
    checks=(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    [[ ${PELTO_DRIVER_PLAIN:-} == 1 ]] && checks=()
    ${CC:-cc} -std=c99 -Wall -Wextra -Wpedantic -Werror -g -O1 "${checks[@]}" -I"$root/sdk/c" -o "$work/driver" \
        "$here/driver.c" "$root/sdk/c/pelto_adapter.c" -pthread -lm >&2
    driver=("$work/driver")
    ;;
*)
    echo "unknown language (python, csharp or c)" >&2
    exit 2
    ;;
esac
python3 -c 'import json, sys; print(json.dumps(sys.argv[1:]))' "${driver[@]}"
