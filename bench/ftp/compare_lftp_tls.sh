#!/usr/bin/env bash
# Stores COUNT files (default 1000) of 1 KiB over explicit FTP over TLS to vsftpd on 127.0.0.1
# in one session: through lodrin-ftpput --tls (a directory), and through lftp with
# ftp:ssl-force on (a serial mirror -R). Checks every file byte for byte and prints files per
# second for each. vsftpd runs with require_ssl_reuse=YES, so every data connection that was
# not a resumption is refused: all files arriving means one full handshake per session (the
# control connection's) and a resumption for every data connection. lodrin-ftpput's own count
# of full handshakes comes from its protocol log ("TLS: ..." appears once per full handshake).
# Run as root.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${LODRIN_BUILD_DIR:-$top/build}
driver=$build/bench/ftp/lodrin-ftpput
count=${COUNT:-1000}
[ -x "$driver" ] || { echo "build lodrin-ftpput first ($driver)" >&2; exit 1; }
command -v lftp > /dev/null || { echo "install lftp" >&2; exit 1; }
work=$(mktemp -d)
trap 'cleanup_server; rm -rf "$work"' EXIT
VSFTPD_TLS=1 source "$top/bench/ftp/vsftpd.inc.sh"
mkdir -p "$work/src"
for i in $(seq -w "$count"); do head -c 1024 /dev/urandom > "$work/src/f$i.bin"; done

now() { date +%s.%N; }
check() { # tool dir
    local n
    n=$(ls "$2" | wc -l)
    [ "$n" -eq "$count" ] || { echo "$1: $n of $count files arrived" >&2; tail -5 "$work/log" >&2; exit 1; }
    diff -rq "$work/src" "$2" > /dev/null || { echo "$1: files differ" >&2; exit 1; }
}
t0=$(now)
"$driver" localhost "$port" anonymous x "$work/src" /up/lodrin --tls "$cert" > /dev/null 2> "$work/log"
t1=$(now)
check lodrin-ftpput "$work/root/up/lodrin"
handshakes=$(grep -c '^TLS: TLSv' "$work/log" || true)
t2=$(now)
lftp -u anonymous,x -e "set ftp:ssl-force true; set ftp:ssl-protect-data true; \
set ssl:ca-file $cert; set ssl:verify-certificate yes; set net:max-retries 1; \
mirror -R --parallel=1 $work/src /up/lftp; quit" "ftp://localhost:$port" > "$work/log" 2>&1
t3=$(now)
check lftp "$work/root/up/lftp"
awk -v n="$count" -v a="$t0" -v b="$t1" -v c="$t2" -v d="$t3" -v h="$handshakes" 'BEGIN {
    printf "lodrin-ftpput %.2f s, %.0f files/s, full handshakes %d, resumed data connections %d\n", b - a, n / (b - a), h, n
    printf "lftp mirror -R %.2f s, %.0f files/s (every data connection resumed: vsftpd refuses others)\n", d - c, n / (d - c)
}'
