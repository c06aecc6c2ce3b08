#!/usr/bin/env bash
# The upload run through the real window (build/bench/transfer/lodrin-upload) beside its peers,
# on the same data against the same servers in the same run:
#   - one file (512 MiB unless SIZE_MIB says otherwise) beside curl -T, against pyftpdlib with a
#     1 MiB buffer and against vsftpd (anonymous upload, started here in the foreground on
#     127.0.0.1 with a config of its own);
#   - 1000 files of 1 KiB in 20 folders beside lftp's serial mirror -R, against vsftpd;
#   - the peak resident memory of runs of 64 MiB and 1 GiB.
# The window run's time is the run's own (click to end, log-in included), as lodrin-upload prints
# it; the peers' is their process's. Every upload is compared with its source. RUNS (default 3) runs of each, medians printed.
# Needs root for vsftpd's anonymous account (the package creates the ftp user).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${LODRIN_BUILD_DIR:-$top/build}
driver=$build/bench/transfer/lodrin-upload
runs=${RUNS:-3}
size_mib=${SIZE_MIB:-512}
[ -x "$driver" ] || { echo "build lodrin-upload first ($driver)" >&2; exit 1; }
for tool in curl lftp vsftpd; do
    command -v "$tool" > /dev/null || { echo "install $tool first" >&2; exit 1; }
done
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
    if declare -F cleanup_server > /dev/null; then cleanup_server; fi
    rm -rf "$work"
}
trap cleanup EXIT

# pyftpdlib
mkdir -p "$work/py/up"
/usr/bin/python3 "$top/tests/support/ftp/pyftpd.py" --root "$work/py" --user user \
    --password secret --buffer 1048576 > "$work/py.port" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/py.port" ] && break; sleep 0.1; done
py_port=$(head -n1 "$work/py.port")

# vsftpd: anonymous uploads to $work/root/up
source "$top/bench/ftp/vsftpd.inc.sh"
vs_port=$port

now() { date +%s.%N; }
elapsed() { echo "$1 $2" | awk '{ printf "%.3f\n", $2 - $1 }'; }
# The run's own time as the driver prints it: from the click to the end of the run, connection
# and log-in included, the program's start-up not (curl's is a few milliseconds).
run_seconds() { head -n1 | sed -n 's/.*, \([0-9.]*\) s, .*/\1/p'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

head -c $((size_mib << 20)) /dev/urandom > "$work/file.bin"
mkdir -p "$work/src"
ln "$work/file.bin" "$work/src/file.bin"

# server-name port user password root-on-disk
big() {
    local name=$1 port=$2 user=$3 pass=$4 root=$5 t0 t1
    : > "$work/$name.lodrin"; : > "$work/$name.curl"
    for i in $(seq "$runs"); do
        rm -f "$root/up/file.bin"
        "$driver" 127.0.0.1 "$port" "$user" "$pass" /up "$work/src" "$work/src/file.bin" > "$work/out" 2>/dev/null
        cmp -s "$work/file.bin" "$root/up/file.bin" || { echo "$name: lodrin upload differs" >&2; exit 1; }
        run_seconds < "$work/out" >> "$work/$name.lodrin"
        rm -f "$root/up/file.bin"
        t0=$(now); curl -sS -T "$work/file.bin" --user "$user:$pass" "ftp://127.0.0.1:$port/up/"; t1=$(now)
        cmp -s "$work/file.bin" "$root/up/file.bin" || { echo "$name: curl upload differs" >&2; exit 1; }
        elapsed "$t0" "$t1" >> "$work/$name.curl"
    done
    local l c
    l=$(median < "$work/$name.lodrin"); c=$(median < "$work/$name.curl")
    awk -v n="$name" -v m="$size_mib" -v l="$l" -v c="$c" 'BEGIN {
        printf "%-9s %d MiB: window run %.3f s (%.1f MiB/s), curl -T %.3f s (%.1f MiB/s), ratio %.3f\n", n, m, l, m / l, c, m / c, c / l }'
}

big pyftpdlib "$py_port" user secret "$work/py"
big vsftpd "$vs_port" anonymous x "$work/root"

# 1000 files of 1 KiB in 20 folders
mkdir -p "$work/many"
for d in $(seq -w 1 20); do
    mkdir -p "$work/many/d$d"
    for f in $(seq -w 1 50); do head -c 1024 /dev/urandom > "$work/many/d$d/f$f.html"; done
done
: > "$work/many.lodrin"; : > "$work/many.lftp"
for i in $(seq "$runs"); do
    "$driver" 127.0.0.1 "$vs_port" anonymous x "/up/l$i" "$work/many" "$work/many" > "$work/out" 2>/dev/null
    diff -r "$work/many" "$work/root/up/l$i" > /dev/null || { echo "many: lodrin upload differs" >&2; exit 1; }
    run_seconds < "$work/out" >> "$work/many.lodrin"
    t0=$(now)
    lftp -u anonymous,x -e "set cmd:fail-exit yes; mirror -R --parallel=1 $work/many /up/m$i; quit" "ftp://127.0.0.1:$vs_port" > /dev/null
    t1=$(now)
    diff -r "$work/many" "$work/root/up/m$i" > /dev/null || { echo "many: lftp upload differs" >&2; exit 1; }
    elapsed "$t0" "$t1" >> "$work/many.lftp"
done
l=$(median < "$work/many.lodrin"); m=$(median < "$work/many.lftp")
awk -v l="$l" -v m="$m" 'BEGIN {
    printf "vsftpd    1000 files: window run %.3f s (%.0f files/s), lftp mirror -R %.3f s (%.0f files/s), ratio %.3f\n", l, 1000 / l, m, 1000 / m, m / l }'

# peak memory: 64 MiB and 1 GiB through the window run
for mib in 64 1024; do
    rm -f "$work/src/mem.bin" "$work/py/up/mem.bin"
    head -c $((mib << 20)) /dev/zero > "$work/src/mem.bin"
    "$driver" 127.0.0.1 "$py_port" user secret /up "$work/src" "$work/src/mem.bin" 2>/dev/null | head -n1 | sed "s/^/memory $mib MiB: /"
    rm -f "$work/src/mem.bin" "$work/py/up/mem.bin"
done
