#!/usr/bin/env bash
# Runs the colour generator and compares its output with the committed table.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    echo "Node.js is not installed: the generator cannot run here" >&2
    exit 77
fi
generated=$("$root/tools/theme/generate.sh" --stdout)
if ! diff -u "$root/theme/material_scheme.h" <(printf '%s\n' "$generated"); then
    echo "theme/material_scheme.h differs from what tools/theme/generate.sh makes" >&2
    exit 1
fi
