#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that are missing.
set -euo pipefail

packages=(
    cmake ninja-build g++ pkg-config
    qt6-base-dev libqt6sql6-sqlite libsqlite3-dev libqt6printsupport6 libgl-dev
    qt6-charts-dev libqt6opengl6-dev qt6-translations-l10n
    libgtest-dev libgmock-dev libbenchmark-dev
    clang libclang-rt-14-dev
    libdbus-1-dev dbus-daemon dbus libsystemd-dev
    sqlite3 xvfb xauth
    libmosquitto-dev mosquitto mosquitto-clients
)
# `setup-deps.sh deb`: also what building and checking the Debian package needs.
if [[ "${1:-}" == "deb" ]]; then
    packages+=(dpkg-dev fakeroot file lintian desktop-file-utils man-db)
fi

missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

sudo=""
if [[ $(id -u) -ne 0 ]]; then
    sudo="sudo"
fi
if ((${#missing[@]} > 0)); then
    echo "Installing missing packages: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The OPC UA gateway (tools/opcua) runs on Node.js 20 or later with npm; its modules are pinned
# by tools/opcua/package-lock.json (node-opcua 2.182.2 is the newest release whose engines accept
# Node.js 20; later ones need 22.13).
NODE_MAJOR_NEEDED=20
opcua=$(cd "$(dirname "$0")/.." && pwd)/tools/opcua
if ! command -v node >/dev/null 2>&1; then
    echo "Node.js is not installed: installing Debian's nodejs and npm"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends nodejs npm
fi
node_version=$(node --version 2>/dev/null || echo none)
node_major=${node_version#v}
node_major=${node_major%%.*}
if ! [[ "$node_major" =~ ^[0-9]+$ ]] || ((node_major < NODE_MAJOR_NEEDED)); then
    echo "setup-deps: Node.js $node_version is too old for the OPC UA gateway: version $NODE_MAJOR_NEEDED or later" \
        "is needed (Debian 12's own package is 18; install Node.js $NODE_MAJOR_NEEDED from another source)" >&2
    exit 1
fi
if ! command -v npm >/dev/null 2>&1; then
    echo "setup-deps: npm is missing (Node.js $node_version is there): install npm to set up the OPC UA gateway" >&2
    exit 1
fi
if [[ ! -d "$opcua/node_modules" || "$opcua/package-lock.json" -nt "$opcua/node_modules" ]]; then
    echo "Installing the OPC UA gateway's modules (npm ci in $opcua)"
    (cd "$opcua" && npm ci --no-audit --no-fund --loglevel=error)
    touch "$opcua/node_modules"
fi
