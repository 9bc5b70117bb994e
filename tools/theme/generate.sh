#!/usr/bin/env bash
# Regenerates theme/material_scheme.h from the seed colour in generate.mjs.
#
#   tools/theme/generate.sh            write theme/material_scheme.h
#   tools/theme/generate.sh --stdout   print the header instead (for checks)
#
# Node packages are installed from the committed package-lock.json into
# $PELTO_BUILD_DIR/npm/theme (default: build/npm/theme), never into the source
# tree. Building the program itself needs none of this: the header is committed.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build_dir="${PELTO_BUILD_DIR:-$root/build}"
deps_dir="$build_dir/npm/theme"
out_file="$root/theme/material_scheme.h"

to_stdout=0
case "${1:-}" in
  "") ;;
  --stdout) to_stdout=1 ;;
  -h|--help)
    sed -n '2,9p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
  *)
    echo "generate.sh: unknown argument '$1' (try --help)" >&2
    exit 2
    ;;
esac

# The pinned packages, installed (again only when the lock file changed) into the build folder.
source "$root/scripts/lib/packages.sh"
ensure_npm_folder "$here" "$deps_dir"

bundle="$deps_dir/generate.bundle.mjs"
# NODE_PATH lets esbuild find the packages in the build folder while the
# entry point stays in the source tree.
NODE_PATH="$deps_dir/node_modules" "$deps_dir/node_modules/.bin/esbuild" \
  "$here/generate.mjs" --bundle --platform=node --format=esm \
  --log-level=warning --outfile="$bundle"

if [[ $to_stdout -eq 1 ]]; then
  node "$bundle"
  exit 0
fi

tmp="$(mktemp "$out_file.XXXXXX")"
trap 'rm -f "$tmp"' EXIT
node "$bundle" >"$tmp"
if [[ ! -s "$tmp" ]]; then
  echo "generate.sh: generator printed nothing" >&2
  exit 1
fi
chmod 644 "$tmp"
mv "$tmp" "$out_file"
trap - EXIT
echo "wrote ${out_file#"$root"/}" >&2
