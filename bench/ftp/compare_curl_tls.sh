#!/usr/bin/env bash
# Uploads one file (512 MiB unless SIZE_MIB says otherwise) over explicit FTP over TLS with
# PROT P to vsftpd on 127.0.0.1, RUNS times (default 3) through lodrin-ftpput --tls and as many
# through curl --ssl-reqd -T, alternating, and checks every upload byte for byte. Prints both
# medians of the wall time, the CPU time (user + system) per GiB of each client, and the
# throughput of lodrin-ftpput as a fraction of curl's. Run as root.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${LODRIN_BUILD_DIR:-$top/build}
driver=$build/bench/ftp/lodrin-ftpput
runs=${RUNS:-3}
size_mib=${SIZE_MIB:-512}
[ -x "$driver" ] || { echo "build lodrin-ftpput first ($driver)" >&2; exit 1; }
work=$(mktemp -d)
trap 'cleanup_server; rm -rf "$work"' EXIT
VSFTPD_TLS=1 source "$top/bench/ftp/vsftpd.inc.sh"
head -c $((size_mib << 20)) /dev/urandom > "$work/file.bin"

upload() { # tool -> "wall user sys"
    rm -f "$work/root/up/file.bin"
    local TIMEFORMAT='%R %U %S' t
    if [ "$1" = driver ]; then
        t=$( { time "$driver" localhost "$port" anonymous x "$work/file.bin" /up --tls "$cert" \
            > /dev/null 2> "$work/log"; } 2>&1 )
    else
        t=$( { time curl -sS --ssl-reqd --cacert "$cert" --user anonymous:x -T "$work/file.bin" \
            "ftp://localhost:$port/up/" 2> "$work/log"; } 2>&1 )
    fi
    cmp -s "$work/file.bin" "$work/root/up/file.bin" || { echo "$1: upload differs" >&2; cat "$work/log" >&2; exit 1; }
    echo "$t"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
: > "$work/driver.times"
: > "$work/curl.times"
for i in $(seq "$runs"); do
    d=$(upload driver); echo "$d" >> "$work/driver.times"
    c=$(upload curl); echo "$c" >> "$work/curl.times"
    echo "run $i (wall user sys): lodrin-ftpput $d, curl $c"
done
report() { # name file
    local wall cpu
    wall=$(awk '{ print $1 }' "$2" | median)
    cpu=$(awk '{ print $2 + $3 }' "$2" | median)
    awk -v n="$1" -v m="$size_mib" -v w="$wall" -v c="$cpu" 'BEGIN {
        printf "%-14s median %.3f s (%.1f MiB/s), CPU %.2f s per GiB\n", n, w, m / w, c * 1024 / m }'
}
report lodrin-ftpput "$work/driver.times"
report "curl -T" "$work/curl.times"
md=$(awk '{ print $1 }' "$work/driver.times" | median)
mc=$(awk '{ print $1 }' "$work/curl.times" | median)
awk -v d="$md" -v c="$mc" 'BEGIN { printf "ratio of throughput lodrin-ftpput/curl: %.3f\n", c / d }'
