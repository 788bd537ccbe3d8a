# Sourced by the scripts: makes sure the Debian packages the build needs are present.
# Usage: veltora_require_packages PKG...   (installs when root, else prints the sudo line)

# xvfb and xdotool: a test runs the window as a program and presses its Open.
VELTORA_BUILD_PACKAGES="cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev qt6-base-dev qt6-serialport-dev qt6-charts-dev libqt6opengl6-dev libgl-dev locales fonts-dejavu-core libmosquitto-dev libsqlite3-dev sqlite3 mosquitto mosquitto-clients openssl xvfb xdotool"

# What scripts/package and scripts/check-package need beyond the build: the Debian
# package tools and the checkers of its files.
VELTORA_PACKAGE_PACKAGES="dpkg-dev fakeroot file help2man man-db lintian appstream desktop-file-utils"

# scripts/check-format: Debian's clang-format, the version every machine of the project has.
VELTORA_FORMAT_PACKAGES="clang-format git"

# scripts/icons renders the PNG icons from the SVG; the sizes installed under hicolor.
VELTORA_ICON_PACKAGES="librsvg2-bin"
VELTORA_ICON_SIZES="16 24 32 48 64 128 256"

veltora_require_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$pkg")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "Installing: ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    else
        echo "Missing packages. Install them with:" >&2
        echo "  sudo apt-get install -y ${missing[*]}" >&2
        return 1
    fi
}

# The tests check that a comma-decimal locale does not change how numbers are read; make
# one available when we may (root), otherwise that test skips itself.
veltora_ensure_test_locale() {
    locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$' && return 0
    [ "$(id -u)" -eq 0 ] || return 0
    command -v localedef >/dev/null 2>&1 && localedef -i de_DE -f UTF-8 de_DE.UTF-8 2>/dev/null || true
}

# The monitor keeps a history in the state folder unless told otherwise: what the scripts
# run (the demo, the measures, the soak) keeps its own, never in the user's.
export XDG_STATE_HOME="${TMPDIR:-/tmp}/veltora-scripts-$(id -u)/state"
