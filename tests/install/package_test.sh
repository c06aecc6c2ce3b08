#!/usr/bin/env bash
# Builds the Debian package from the build tree and checks what dpkg-deb reports of it.
#   package_test.sh <build dir> <version>
set -euo pipefail
build=$1
version=$2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$out" && cpack --config "$build/CPackConfig.cmake" -B "$out" >cpack.log 2>&1) ||
    { cat "$out/cpack.log" >&2; fail "cpack"; }
deb="$out/lodrin_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "no $deb"

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = lodrin ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
depends=$(field Depends)
# Computed from the binary: the Qt libraries it links and the C library, with versions.
for lib in libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6 libqt6network6; do
    [[ ", $depends" == *", $lib (>= "* ]] || fail "Depends lacks $lib: $depends"
done

# No maintainer scripts: removing the package touches nothing in the users' homes.
info=$(dpkg-deb --info "$deb")
members=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -v '^$' | sort | tr '\n' ' ')
[ "$members" = "control md5sums " ] || fail "control members: $members"
grep -q "Description: " <<<"$info" || fail "no description"

contents=$(dpkg-deb --contents "$deb" | awk '{print $1, $6}')
expected=(
    "-rwxr-xr-x ./usr/bin/lodrin"
    "-rw-r--r-- ./usr/share/applications/lodrin.desktop"
    "-rw-r--r-- ./usr/share/man/man1/lodrin.1.gz"
)
for size in 16 32 48 128 256; do
    expected+=("-rw-r--r-- ./usr/share/icons/hicolor/${size}x${size}/apps/lodrin.png")
done
for entry in "${expected[@]}"; do
    grep -qxF -e "$entry" <<<"$contents" || fail "missing $entry"
done
files=$(grep -c '^-' <<<"$contents")
[ "$files" -eq "${#expected[@]}" ] || fail "unexpected files: $(grep '^-' <<<"$contents")"
owners=$(dpkg-deb --contents "$deb" | awk '{print $2}' | sort -u)
[ "$owners" = root/root ] || fail "owners: $owners"
echo "ok: $deb"
