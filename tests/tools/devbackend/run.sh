#!/usr/bin/env bash
# Starts two development stacks, runs the wire tests and the official client's tests against them, stops
# them again. Called by CTest with the server binary.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
source "$root/scripts/lib/packages.sh"
export PELTO_DEVBACKEND_BIN=${1:?usage: run.sh PELTO_DEVBACKEND_BINARY}

ensure_npm_folder "$here"
main=ctest-main-$$
approving=ctest-approve-$$
trap '"$root/scripts/devbackend" stop --name "$main"; "$root/scripts/devbackend" stop --name "$approving"' EXIT

# Short intervals keep the waits of the tests short; apple is switched off to see it refused.
"$root/scripts/devbackend" start --name "$main" -- --otp-resend-interval 2 --refresh-reuse-interval 1 \
    --providers google,discord >/dev/null
"$root/scripts/devbackend" start --name "$approving" -- --auto-approve demo@pelto.test >/dev/null

state=${PELTO_DEV_STATE_DIR:-${PELTO_BUILD_DIR:-$root/build}/devbackend}
run() { # stack, test files...
    local stack=$1
    shift
    (set -a && source "$state/$stack/env" && cd "$here" && node --test "$@")
}
run "$main" auth.test.mjs procedures.test.mjs hostile.test.mjs
run "$approving" supabase_js.test.mjs
