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
    "-rw-r--r-- ./usr/share/doc/lodrin/copyright"
    "-rw-r--r-- ./usr/share/icons/hicolor/scalable/apps/lodrin.svg"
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

# The copyright file in Debian's machine-readable format, with the licence's text.
root="$out/root"
dpkg-deb -x "$deb" "$root"
copyright="$root/usr/share/doc/lodrin/copyright"
head -1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "copyright: $(head -1 "$copyright")"
grep -qx 'License: Expat' "$copyright" || fail "copyright names no licence"
grep -q 'Permission is hereby granted' "$copyright" || fail "copyright lacks the licence's text"

# Installed beside a text editor, Lodrin is offered for a site's files and takes no type from
# the editor. An entry's types go into mimeinfo.cache (as the desktop-file-utils trigger does on
# installing); with no mimeapps.list naming a default, GIO takes the first entry there for the
# type, else for its parent types (JSON is a kind of JavaScript, both kinds of text). No key keeps
# an entry from being chosen, so the entry lists only a site's own types, none of those parents.
# Only the package's tree and the editor are visible: no settings of this machine take part.
applications="$root/usr/share/applications"
cat >"$applications/editor.desktop" <<'ENTRY'
[Desktop Entry]
Type=Application
Name=Text Editor
Exec=sh -c true %F
MimeType=text/plain;text/html;text/css;application/json;application/javascript;application/xml;
ENTRY
ln -s /usr/share/mime "$root/usr/share/mime"
update-desktop-database "$applications"
mkdir -p "$out/home" "$out/config"
gio_mime() {
    env -i PATH="$root/usr/bin:$PATH" HOME="$out/home" XDG_DATA_HOME="$out/home" XDG_CONFIG_HOME="$out/config" \
        XDG_CONFIG_DIRS="$out/config" XDG_DATA_DIRS="$root/usr/share" gio mime "$1"
}
for type in text/plain text/html application/json text/css; do
    report=$(gio_mime "$type")
    default=$(sed -n 's/^Default application for [^:]*: //p' <<<"$report")
    [ "$default" = editor.desktop ] || fail "default for $type: ${default:-none}: $report"
done
for type in text/plain application/json; do
    ! grep -q lodrin.desktop <<<"$(gio_mime "$type")" || fail "lodrin.desktop registered for $type"
done
for type in text/html application/xhtml+xml text/css image/png image/jpeg image/gif image/svg+xml; do
    gio_mime "$type" | sed -n '/^Registered applications:/,/^Recommended/p' |
        grep -qx $'\tlodrin.desktop' || fail "lodrin.desktop is not registered for $type"
done
# An editor of plain text only: JSON and XML reach it through their parent types, never Lodrin.
sed -i 's|^MimeType=.*|MimeType=text/plain;|' "$applications/editor.desktop"
update-desktop-database "$applications"
for type in text/plain application/json application/xml; do
    report=$(gio_mime "$type")
    default=$(sed -n 's/^Default application for [^:]*: //p' <<<"$report")
    [ "$default" = editor.desktop ] || fail "plain editor: default for $type: ${default:-none}"
done
echo "ok: $deb"
