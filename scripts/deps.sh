# Sourced by scripts/run and scripts/test: makes sure the Debian packages the
# build needs are present. As root it installs them with apt-get; otherwise
# it prints the one command that would.

zemta_packages="g++ cmake make pkg-config libssl-dev zlib1g-dev googletest libgtest-dev"
# The generators in tools/ read standard data from further packages; their
# output is committed, so neither the build nor the tests need those. Each
# generator names what it reads.

zemta_missing_packages() {
    local missing="" p
    for p in $zemta_packages "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null |
            grep -q "install ok installed" || missing="$missing $p"
    done
    echo "$missing"
}

zemta_install_deps() {
    local missing
    missing=$(zemta_missing_packages "$@")
    [ -z "$missing" ] && return 0
    if ! command -v dpkg-query >/dev/null 2>&1; then
        echo "zemta: not a Debian system; make sure these are installed:$missing" >&2
        return 0
    fi
    if [ "$(id -u)" -eq 0 ]; then
        echo "Installing:$missing" >&2
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq >&2 || true
        # shellcheck disable=SC2086
        apt-get install -y -qq $missing >&2
    else
        echo "Missing packages. Run:" >&2
        echo "  sudo apt-get install$missing" >&2
        return 1
    fi
}
