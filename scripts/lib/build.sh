# Configure once, then build incrementally. Sourced by scripts that need the programs.
# shellcheck source=packages.sh
source "$(dirname "${BASH_SOURCE[0]}")/packages.sh"

PELTO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
PELTO_BUILD_DIR=${PELTO_BUILD_DIR:-$PELTO_ROOT/build}

# The developer's build: program, tools and tests, warnings as errors. Arguments go to the build step
# (for example --target pelto_devbackend).
pelto_build() {
    ensure_debian_packages "${PELTO_BUILD_PACKAGES[@]}" "${PELTO_TOOLS_PACKAGES[@]}"
    if [[ ! -f $PELTO_BUILD_DIR/build.ninja ]]; then
        cmake -S "$PELTO_ROOT" -B "$PELTO_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DPELTO_BUILD_TESTS=ON -DPELTO_BUILD_TOOLS=ON -DPELTO_WERROR=ON >&2
    fi
    cmake --build "$PELTO_BUILD_DIR" -j2 "$@" >&2
}
