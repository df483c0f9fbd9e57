#!/usr/bin/env bash
# "--version" on every program: one line with the build's version, exit status 0, and nothing
# done before it: no lock, no data folder, no registration, no window (no display is needed).
# Arguments: the build folder, the version CMake was given.
set -euo pipefail
B=$1
VERSION=$2
WORK=$(mktemp -d /tmp/tav847-version-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

mkdir -p "$WORK/home" "$WORK/run"
chmod 700 "$WORK/run"
check() {
    local program=$1 expected=$2 out status=0
    out=$(env -i PATH="$PATH" HOME="$WORK/home" XDG_RUNTIME_DIR="$WORK/run" \
        TAV847_APPDATA="$WORK/home/data" "$B/$program" --version 2>"$WORK/stderr") || status=$?
    [ "$status" = 0 ] || fail "$program --version ended with $status: $(cat "$WORK/stderr")"
    [ "$out" = "$expected" ] || fail "$program --version printed '$out', expected '$expected'"
    [ ! -s "$WORK/stderr" ] || fail "$program --version wrote to stderr: $(cat "$WORK/stderr")"
    # Nothing created: no data folder, no lock file, no registry store or activation file.
    [ -z "$(find "$WORK/home" "$WORK/run" -mindepth 1)" ] || fail "$program --version created files: $(find "$WORK/home" "$WORK/run" -mindepth 1)"
}
check app/TAV847 "TAV847 $VERSION"
check config_tool/TAV847Set "TAV847Set (TAV847) $VERSION"
check tools/sim/tav847-sim "tav847-sim (TAV847) $VERSION"
check tools/opc/tav847-opc "tav847-opc (TAV847) $VERSION"
check tools/diag/tav847-diag "tav847-diag (TAV847) $VERSION"
check tools/demo/tav847-demo-setup "tav847-demo-setup (TAV847) $VERSION"

# The option is answered before the other arguments are looked at.
out=$(env -i PATH="$PATH" HOME="$WORK/home" XDG_RUNTIME_DIR="$WORK/run" \
    "$B/app/TAV847" --headless -RegServer --version) || fail "TAV847 -RegServer --version failed"
[ "$out" = "TAV847 $VERSION" ] || fail "TAV847 -RegServer --version printed '$out'"
[ -z "$(find "$WORK/home" "$WORK/run" -mindepth 1)" ] || fail "TAV847 -RegServer --version registered"
echo "1 passed, 0 failed"
