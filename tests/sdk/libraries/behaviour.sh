#!/usr/bin/env bash
# Builds one client library's driver (drivers/) and runs the behaviour tests (behaviour.test.mjs) on it.
#
#   behaviour.sh LANGUAGE HARNESS      LANGUAGE: python | csharp | c
#
# Builds into $PELTO_BUILD_DIR (default build/), never into the source tree.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
language=${1:?usage: behaviour.sh python|csharp|c HARNESS}
harness=$(realpath -e "${2:?usage: behaviour.sh python|csharp|c HARNESS}")
work=${PELTO_BUILD_DIR:-$root/build}/sdk-behaviour/$language
rm -rf "$work"
mkdir -p "$work"
export PYTHONDONTWRITEBYTECODE=1

case $language in
python)
    driver=(python3 -B "$here/drivers/driver.py")
    ;;
csharp)
    command -v mcs >/dev/null || { echo "mcs is missing (Debian package mono-mcs)" >&2; exit 1; }
    mcs -langversion:7.2 -warnaserror+ -warn:4 -target:library -out:"$work/PeltoAdapter.dll" "$root/sdk/csharp/PeltoAdapter.cs"
    mcs -langversion:7.2 -warnaserror+ -r:"$work/PeltoAdapter.dll" -out:"$work/Driver.exe" "$here/drivers/Driver.cs"
    driver=(mono "$work/Driver.exe")
    ;;
c)
    # With the address and undefined-behaviour checks: the library works in fixed buffers.
    ${CC:-cc} -std=c99 -Wall -Wextra -Wpedantic -Werror -g -O1 -fsanitize=address,undefined \
        -fno-sanitize-recover=undefined -fno-omit-frame-pointer -I"$root/sdk/c" -o "$work/driver" \
        "$here/drivers/driver.c" "$root/sdk/c/pelto_adapter.c" -pthread -lm
    driver=("$work/driver")
    ;;
*)
    echo "unknown language (python, csharp or c)" >&2
    exit 2
    ;;
esac

PELTO_SDK_LANGUAGE=$language PELTO_BRIDGE_HARNESS=$harness \
    PELTO_SDK_DRIVER=$(python3 -c 'import json, sys; print(json.dumps(sys.argv[1:]))' "${driver[@]}") \
    exec node --test --test-concurrency=1 "$here/behaviour.test.mjs"
