#!/usr/bin/env bash
# Measures each library's close against endpoints that hang (shutdown-benchmark.mjs); the C driver without the
# sanitizers. Builds into $PELTO_BUILD_DIR (default build/).
#
#   shutdown-benchmark.sh [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
work=${PELTO_BUILD_DIR:-$root/build}/sdk-benchmark
drivers="{"
for language in python csharp c; do
    drivers+="\"$language\": $(PELTO_DRIVER_PLAIN=1 "$here/drivers/build.sh" "$language" "$work/$language"),"
done
PELTO_SDK_DRIVERS="${drivers%,}}" exec node "$here/shutdown-benchmark.mjs" "${1:-10}"
