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
export PYTHONDONTWRITEBYTECODE=1
driver=$("$here/drivers/build.sh" "$language" "$work")
PELTO_SDK_LANGUAGE=$language PELTO_BRIDGE_HARNESS=$harness PELTO_SDK_DRIVER=$driver \
    exec node --test --test-concurrency=1 "$here/behaviour.test.mjs"
