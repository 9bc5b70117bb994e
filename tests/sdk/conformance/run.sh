#!/usr/bin/env bash
# Lints the adapter kit's OpenAPI description (sdk/openapi.yaml) and holds it and the guide
# (docs/adapter-protocol.md) against the real endpoint in the bridge harness. Called by CTest with the harness.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
source "$root/scripts/lib/packages.sh"
harness=${1:?usage: run.sh PELTO_BRIDGE_HARNESS_BINARY}
# Absolute, since the tests run from another folder.
PELTO_BRIDGE_HARNESS=$(realpath -e "$harness")
export PELTO_BRIDGE_HARNESS
export PELTO_SOURCE_DIR=$root

# The tests run from a copy in the build folder, beside their npm packages.
work=${PELTO_BUILD_DIR:-$root/build}/npm/adapter-protocol-tests
ensure_npm_folder "$here" "$work"
cp "$here"/*.mjs "$work/"
cd "$work"
node --test ./*.test.mjs
