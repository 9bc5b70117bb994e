# The one list of what this project needs from Debian and npm, shared by every script.
# Source it; call ensure_debian_packages with the groups a script needs.

# What building and running the program needs.
PELTO_BUILD_PACKAGES=(
    build-essential cmake ninja-build pkg-config git
    qt6-base-dev qt6-svg-dev qcoro-qt6-dev qtkeychain-qt6-dev nlohmann-json3-dev libboost-dev
    # The backend's requests go through libcurl (with OpenSSL and the system's certificate authorities).
    libcurl4-openssl-dev ca-certificates
    # QtKeychain loads libsecret at run time; without it the credential store is silently missing.
    libsecret-1-0
    # The program's face; the extra package holds the heavy weights (800 and 900 draw as Black).
    fonts-noto-cjk fonts-noto-cjk-extra
)
# Running the program where no display exists (scripts/run, the end-to-end test): a virtual one, and what
# takes screenshots of it.
PELTO_DISPLAY_PACKAGES=(xvfb xauth x11-apps netpbm xdg-utils)
# The development tools (PELTO_BUILD_TOOLS): the development backend talks to PostgreSQL through libpq.
PELTO_TOOLS_PACKAGES=(libpq-dev)
# The local development backend (scripts/devbackend).
PELTO_DEVBACKEND_PACKAGES=(postgresql-15 python3 curl)
# The wire and compatibility tests of the development backend run on Node.js.
PELTO_NODE_PACKAGES=(nodejs npm)
PELTO_TEST_PACKAGES=(
    "${PELTO_DEVBACKEND_PACKAGES[@]}"
    # A real Secret Service for the credential-store tests.
    dbus gnome-keyring
    # The end-to-end test: a virtual display, the accessibility bus and Debian's Python binding of it (used
    # with Debian's /usr/bin/python3), X11 messages to close the window.
    "${PELTO_DISPLAY_PACKAGES[@]}" at-spi2-core python3-pyatspi python3-xlib
)
# The Debian package and its check (tests/package): CPack's DEB generator reads the binaries with file and computes
# the dependencies with dpkg-shlibdeps (dpkg-dev), which also gives the build its flags (dpkg-buildflags); the check
# holds the package to lintian, hardening-check (devscripts) and the desktop-entry and AppStream validators, starts
# the unpacked program under Xvfb (python3-xlib finds its window, readelf reads its run path and objcopy its debug
# link) and builds the desktop database of the unpacked files for xdg-mime. scripts/check-package-install installs
# the package into a Debian root of its own, made with debootstrap.
PELTO_PACKAGE_PACKAGES=(dpkg-dev file binutils lintian devscripts desktop-file-utils appstream xdg-utils xvfb
    python3-xlib debootstrap)
# The adapter kit's client libraries and their examples (tests/sdk/libraries): Mono's C# compiler and
# runtime, Python, the locale sources from which the test makes a comma-decimal locale, curl for a packet
# of another sender, and mingw-w64's C compiler, with which the test builds the C library for Windows (Winsock).
PELTO_SDK_PACKAGES=(mono-mcs mono-runtime python3 locales curl gcc-mingw-w64-x86-64-posix)
# The formatting and static checks (scripts/lint), pinned to Debian's version 14.
PELTO_LINT_PACKAGES=(clang-format-14 clang-tidy-14 python3)
# The Windows cross toolchain (scripts/windows/toolchain): Debian's mingw-w64 with the posix-thread compilers
# (GCC 12 has std::thread and std::mutex, which Qt 6 needs, only there; the default alternatives are the
# win32-thread ones), dpkg-source to unpack Debian's source packages of the libraries, the host Qt's tools (moc,
# rcc, uic) for a cross-built Qt of the same version, 64-bit Wine on a virtual display to run what was built,
# fonts for Wine's window titles, NSIS for the installer and ImageMagick for the program's .ico. The header-only
# libraries (Boost, nlohmann_json, QCoro's Task and signal headers) are copied from Debian's own packages.
PELTO_WINDOWS_PACKAGES=(
    mingw-w64 gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix cmake ninja-build dpkg-dev
    qt6-base-dev qt6-base-dev-tools libboost-dev nlohmann-json3-dev qcoro-qt6-dev
    wine64 wine xvfb xauth x11-apps fonts-wine fonts-liberation fonts-noto-cjk
    nsis imagemagick
)
PELTO_BENCH_PACKAGES=(wrk nginx-light python3 iproute2 util-linux)
PELTO_FUZZ_PACKAGES=(clang libclang-rt-14-dev)

ensure_debian_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    if ((${#missing[@]})); then
        echo "Installing Debian packages: ${missing[*]}" >&2
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq
        apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
    fi
}

# Node.js runs the compatibility tests against the official Supabase client; any recent one will do.
ensure_node() {
    if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
        ensure_debian_packages "${PELTO_NODE_PACKAGES[@]}"
    fi
}

# Installs the npm packages of a folder with a package.json and package-lock.json into another folder (in
# the build folder: the source tree stays clean), when the lock file changed.
ensure_npm_folder() { # source-folder install-folder
    local source=$1 target=$2
    ensure_node
    mkdir -p "$target"
    if ! cmp -s "$source/package-lock.json" "$target/package-lock.json" || [[ ! -f $target/node_modules/.installed ]]; then
        cp "$source/package.json" "$source/package-lock.json" "$target/"
        # No install scripts: nothing downloaded runs while installing.
        (cd "$target" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >&2 &&
            touch node_modules/.installed)
    fi
}
