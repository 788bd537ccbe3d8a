# Sourced by the scripts: makes sure the Debian packages the build needs are present.
# Usage: veltora_require_packages PKG...   (installs when root, else prints the sudo line)

VELTORA_BUILD_PACKAGES="cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev qt6-base-dev qt6-serialport-dev libgl-dev"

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
