#!/usr/bin/env bash
# Start-up to the first command: starts the real program as a user would, with files on the
# command line and "start on set" (and "close after transfer") in its settings, against
# pyftpdlib on 127.0.0.1, under strace, and prints from the process's start (execve) how long
# it took to reach: the control connection's connect(), the greeting read, the first command
# (USER) written, and the process's exit. Medians of RUNS (default 5) runs.
#   bench/delay/first_command.sh [build-dir]
#   FTPS=0|1 (default 0)   the encryption choice's index ("使用しない" / "使用可能なら使う")
#   KEEP=DIR               keep the last strace output in DIR
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${LODRIN_BUILD_DIR:-$top/build}}
runs=${RUNS:-5}
ftps=${FTPS:-0}
command -v strace > /dev/null || { echo "strace is needed" >&2; exit 1; }
work=$(mktemp -d)
server=
trap '[ -n "$server" ] && kill "$server" 2> /dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/app" "$work/site" "$work/root/www" "$work/run"
chmod 0700 "$work/run"
cp "$build/src/lodrin" "$work/app/lodrin"
for i in 1 2 3; do head -c 1024 /dev/urandom > "$work/site/f$i.html"; done
/usr/bin/python3 "$top/tests/support/ftp/pyftpd.py" --root "$work/root" --user u --password p \
    > "$work/port" &
server=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(head -n1 "$work/port")
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen} XDG_RUNTIME_DIR=$work/run

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
: > "$work/times"
for i in $(seq "$runs"); do
    rm -rf "$work/root/www"/*
    # Written anew each run: the program saves its values at every run.
    printf '[CURRENT]\r\nHOST=127.0.0.1\r\nPORT=%s\r\nUID=u\r\nPWD=p\r\nSAVEPWD=1\r\nPASSIVE=1\r\nDIR=/www\r\nLOCDIR=%s\r\nTIMEOUT=10\r\nCLOSE_AFTER_TRANSFER=1\r\nSTART_ON_SET=1\r\nSEARCH_PROFILE=0\r\nFTPS=%s\r\nSAFE_PUBLISH=0\r\nCHANGED_ONLY=0\r\n' \
        "$port" "$work/site" "$ftps" > "$work/app/Lodrin.ini"
    strace -f --seccomp-bpf -ttt -e trace=execve,connect,read,recvfrom,write,sendto,exit_group -s 64 \
        -o "$work/trace" "$work/app/lodrin" "$work/site/f1.html" "$work/site/f2.html" \
        "$work/site/f3.html" > /dev/null 2>&1 || true
    cmp -s "$work/site/f3.html" "$work/root/www/f3.html" || { echo "the run did not store the files" >&2; exit 1; }
    /usr/bin/python3 - "$work/trace" "$port" >> "$work/times" <<'PY'
import re, sys
port = sys.argv[2]
start = connect = greeting = user = end = None
fds = {}
for line in open(sys.argv[1], errors="replace"):
    m = re.match(r"(\d+) +(\d+\.\d+) (.*)", line)
    if not m:
        continue
    pid, t, call = m.group(1), float(m.group(2)), m.group(3)
    if start is None and call.startswith("execve("):
        start = t
    if connect is None and call.startswith("connect(") and f"sin_port=htons({port})" in call:
        connect = t
    if connect and greeting is None and re.match(r"(read|recvfrom)\(\d+, \"220", call):
        greeting = t
    if user is None and re.match(r"(write|sendto)\(\d+, \"USER ", call):
        user = t
    if call.startswith("exit_group("):
        end = t
print(f"{1000 * (connect - start):.1f} {1000 * (greeting - start):.1f} {1000 * (user - start):.1f} {1000 * (end - start):.1f}")
PY
done
[ -n "${KEEP:-}" ] && mkdir -p "$KEEP" && cp "$work/trace" "$KEEP/"
for col in 1 2 3 4; do
    name=$(echo "connect() greeting-read USER-written exit" | cut -d' ' -f$col)
    printf '%-14s median %6.1f ms  (runs: %s)\n' "$name" "$(awk -v c=$col '{ print $c }' "$work/times" | median)" \
        "$(awk -v c=$col '{ printf "%s ", $c }' "$work/times")"
done
