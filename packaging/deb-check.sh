#!/usr/bin/env bash
# Checks the Debian package that `make deb` made in the build folder given as argument:
#  - lintian reports no error (its warnings are shown);
#  - Depends holds the libraries found by dpkg-shlibdeps and the maintainer script starts nothing;
#  - the changelog's latest entry is the package's version;
#  - unpacked into a temporary root, every program answers --version with that version, with no
#    help from the build folder;
#  - the desktop entries validate;
#  - the installed files are those of packaging/expected-files.txt (lines marked "opcua:" only
#    when the OPC UA gateway is in the tree; the gateway's own folder counts as one entry).
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
B=${1:?usage: deb-check.sh BUILD_FOLDER}
fail() { echo "deb-check: FAIL: $*" >&2; exit 1; }

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$B/CMakeCache.txt")
deb="$B/tav847_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "$deb not found (make deb)"
ROOT=$(mktemp -d /tmp/tav847-deb-check-XXXXXX)
trap 'rm -rf "$ROOT"' EXIT

echo "== lintian $deb"
lintian --fail-on error "$deb" || fail "lintian reported errors"

echo "== control fields"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version is not $version"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libc6 libstdc++6 libqt6core6 libqt6widgets6 libdbus-1-3 libmosquitto1 libqt6sql6-sqlite adduser; do
    [[ ", $depends," == *", $lib"[\ ,]* ]] || fail "Depends lacks $lib"
done
dpkg-deb -e "$deb" "$ROOT/DEBIAN"
for script in "$ROOT"/DEBIAN/{preinst,postinst,prerm,postrm}; do
    [ -f "$script" ] || continue
    if sed 's/#.*//' "$script" |
        grep -Eq '(systemctl|deb-systemd-helper|deb-systemd-invoke|invoke-rc\.d|update-rc\.d)|(^|[;&|[:space:]])service[[:space:]]'; then
        fail "$(basename "$script") enables or starts a service"
    fi
done

echo "== unpacked into $ROOT"
dpkg-deb -x "$deb" "$ROOT/root"
changelog_version=$(zcat "$ROOT/root/usr/share/doc/tav847/changelog.gz" | sed -n '1s/^tav847 (\([^)]*\)).*/\1/p')
[ "$changelog_version" = "$version" ] || fail "changelog's latest entry is $changelog_version, not $version"

# Launchers (scripts) name their installed folder: run them against the unpacked one.
mkdir -p "$ROOT/home" "$ROOT/run"
for program in "$ROOT"/root/usr/bin/*; do
    name=$(basename "$program")
    run=$program
    if ! head -c 4 "$program" | grep -q $'^\x7fELF'; then
        run="$ROOT/launcher-$name"
        sed "s#/usr/lib/tav847#$ROOT/root/usr/lib/tav847#g" "$program" > "$run"
        chmod +x "$run"
    fi
    out=$(env -i PATH=/usr/bin:/bin HOME="$ROOT/home" XDG_RUNTIME_DIR="$ROOT/run" \
        "$run" --version 2>&1) || fail "$name --version failed: $out"
    echo "$out"
    [[ "$out" == "$name "*"$version" ]] || fail "$name --version printed '$out'"
done
[ -z "$(find "$ROOT/home" "$ROOT/run" -mindepth 1)" ] || fail "a --version run left files behind"

echo "== desktop entries"
desktop-file-validate "$ROOT"/root/usr/share/applications/*.desktop || fail "desktop entries"

echo "== installed files"
with_opcua=no
[ -f "$SRC/tools/opcua/package.json" ] && with_opcua=yes
sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$SRC/packaging/expected-files.txt" |
    while read -r first rest; do
        if [ "$first" != "opcua:" ]; then
            echo "$first"
        elif [ "$with_opcua" = yes ]; then
            echo "$rest"
        fi
    done | sort > "$ROOT/expected"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed -e 's#^\./#/#' \
    -e 's#^\(/usr/lib/tav847/opcua/\).*#\1#' | sort -u > "$ROOT/actual"
if ! diff -u "$ROOT/expected" "$ROOT/actual"; then
    fail "installed files differ from packaging/expected-files.txt (- expected, + packaged)"
fi
echo "deb-check: $deb passed"
