#!/usr/bin/env bash
# Where a resumed TLS data connection spends its time: our FTP client (lodrin-ftpput, a folder of
# COUNT files of 1 KiB, default 5, one session) beside lftp (mput of the same files), against the
# same vsftpd (TLS forced, require_ssl_reuse=YES) through delayproxy.py at RTT_MS (default 30)
# with every read traced. For the middle file of each client it prints the wire's timeline: every
# read on the control and on the data connection, either way, with its size and the time since the
# command that opened the file's turn, then the same phases summed over the files.
# Then, through the proxy without delay, the CPU time (user + system) each client spends per file
# over LOOP_COUNT files (default 1000), which the round trips do not hide.
# Run as root.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${LODRIN_BUILD_DIR:-$top/build}
ftpput=$build/bench/ftp/lodrin-ftpput
count=${COUNT:-5}
loop_count=${LOOP_COUNT:-1000}
rtt_ms=${RTT_MS:-30}
[ -x "$ftpput" ] || { echo "build lodrin-ftpput first ($ftpput)" >&2; exit 1; }
command -v lftp > /dev/null || apt-get install -y lftp > /dev/null
work=$(mktemp -d)
proxy=
cleanup() {
    [ -n "$proxy" ] && { kill "$proxy" 2> /dev/null || true; wait "$proxy" 2> /dev/null || true; }
    if declare -F cleanup_server > /dev/null; then cleanup_server; fi
    [ -n "${KEEP:-}" ] && { mkdir -p "$KEEP"; cp "$work"/*.log "$KEEP/" 2> /dev/null || true; }
    rm -rf "$work"
}
trap cleanup EXIT
source "$top/bench/delay/free_range.inc.sh"
pasv_lo=$(free_range)
VSFTPD_TLS=1 VSFTPD_ADDRESS=127.0.0.2 VSFTPD_CONF="pasv_address=127.0.0.1
pasv_min_port=$pasv_lo
pasv_max_port=$((pasv_lo + 49))" source "$top/bench/ftp/vsftpd.inc.sh"
/usr/bin/python3 "$top/bench/delay/delayproxy.py" --upstream "127.0.0.2:$port" \
    --delay-ms "$(awk -v r="$rtt_ms" 'BEGIN { print r / 2 }')" --data-ports "$pasv_lo-$((pasv_lo + 49))" \
    --trace --log "$work/proxy.log" > "$work/proxy.port" &
proxy=$!
for _ in $(seq 100); do [ -s "$work/proxy.port" ] && break; sleep 0.05; done
pport=$(head -n1 "$work/proxy.port")
mkdir -p "$work/src" "$work/loop"
for i in $(seq -w "$count"); do head -c 1024 /dev/urandom > "$work/src/f$i.bin"; done
for i in $(seq -w "$loop_count"); do head -c 1024 /dev/urandom > "$work/loop/f$i.bin"; done

lftp_tls="set ftp:ssl-force true; set ftp:ssl-protect-data true; set ssl:ca-file $cert; set ssl:verify-certificate yes;"
mark() { sleep 0.5; wc -l < "$work/proxy.log" >> "$work/marks"; }
: > "$work/marks"
mark ours
"$ftpput" localhost "$pport" anonymous x "$work/src" /up/ours --tls "$cert" > /dev/null 2> "$work/ours.log"
mark lftp
lftp -u anonymous,x -e "$lftp_tls mkdir /up/lftp; cd /up/lftp; mput $work/src/*; quit" "ftp://localhost:$pport" > /dev/null
mark end
diff -r "$work/src" "$work/root/up/ours" > /dev/null && diff -r "$work/src" "$work/root/up/lftp" > /dev/null ||
    { echo "an upload differs" >&2; exit 1; }

echo "Through the proxy, round trip $rtt_ms ms, $count files of 1 KiB over FTPS (times in ms):"
/usr/bin/python3 - "$work/proxy.log" "$work/marks" "$rtt_ms" <<'PY'
import re, sys, collections
lines = open(sys.argv[1]).read().splitlines()
marks = [int(x) for x in open(sys.argv[2]).read().split()]
rtt = float(sys.argv[3])
ev_re = re.compile(r"\s*([\d.]+) (\w+?)(\d+) (.*)")

def events(a, b):
    out = []
    for line in lines[a:b]:
        m = ev_re.match(line)
        if m:
            out.append((float(m.group(1)), m.group(2), m.group(2) + m.group(3), m.group(4)))
    return out

for who, (a, b) in (("our client (lodrin-ftpput)", (marks[0], marks[1])),
                    ("lftp (mput)", (marks[1], marks[2]))):
    ev = events(a, b)
    datas = [e[2] for e in ev if e[1] == "data" and e[3].startswith("accepted")]
    print(f"\n{who}: {len(datas)} data connections")
    # A file's turn: from the end of the previous data connection's close (or the first control
    # read after log-in) to the end of this one's.
    phases = collections.defaultdict(list)
    timelines = []
    prev_end = None
    for name in datas:
        dev = [e for e in ev if e[2] == name]
        t_acc = dev[0][0]
        t_close = [e[0] for e in dev if "closed" in e[3]]
        t_close = t_close[0] if t_close else dev[-1][0]
        start = prev_end if prev_end is not None else t_acc - rtt
        # the control reads that belong to this turn: after the previous turn, up to the next
        # data connection's acceptance
        nxt = datas.index(name) + 1
        t_next = [e[0] for e in ev if e[2] == datas[nxt] and e[3].startswith("accepted")][0] \
            if nxt < len(datas) else float("inf")
        turn = [e for e in ev if (e[2] == name) or
                (e[1] == "ctl" and start < e[0] < t_next and " read " in e[3])]
        turn.sort()
        timelines.append((name, t_acc, turn))
        first_up = [e[0] for e in dev if e[3].startswith("c>s read")]
        ups = [e for e in dev if e[3].startswith("c>s read")]
        downs = [e for e in dev if e[3].startswith("s>c read")]
        c_end = [e[0] for e in dev if e[3].startswith("c>s end")]
        s_end = [e[0] for e in dev if e[3].startswith("s>c end")]
        ctl_after = [e[0] for e in ev if e[1] == "ctl" and "s>c read" in e[3] and e[0] > (c_end[0] if c_end else t_close)]
        ctl_next = [e[0] for e in ev if e[1] == "ctl" and "c>s read" in e[3] and e[0] > (c_end[0] if c_end else t_close)]
        if first_up:
            phases["connect accepted -> client's first TLS bytes"].append(first_up[0] - t_acc)
        if downs and first_up:
            phases["client's first bytes -> server's first bytes"].append(downs[0][0] - first_up[0])
        if c_end and first_up:
            phases["client's first bytes -> client's FIN (handshake, data, close_notify)"].append(c_end[0] - first_up[0])
        if c_end and s_end:
            phases["client's FIN -> server's FIN"].append(s_end[0] - c_end[0])
        if c_end and ctl_after:
            phases["client's FIN -> server's next control bytes (226)"].append(ctl_after[0] - c_end[0])
        if ctl_after and ctl_next:
            phases["226 read -> client's next control bytes"].append(ctl_next[0] - ctl_after[0])
        phases["data reads, client to server"].append(len(ups))
        phases["data reads, server to client"].append(len(downs))
        phases["bytes client to server"].append(sum(int(e[3].split()[-1]) for e in ups))
        phases["bytes server to client"].append(sum(int(e[3].split()[-1]) for e in downs))
        prev_end = t_close
    turns = [datas[i + 1] for i in range(len(datas) - 1)]
    acc = {d: [e[0] for e in ev if e[2] == d and e[3].startswith("accepted")][0] for d in datas}
    per_file = [acc[datas[i + 1]] - acc[datas[i]] for i in range(len(datas) - 1)]
    if per_file:
        print(f"  per file (one data connection to the next): {sum(per_file) / len(per_file):.1f}")
    for k, v in phases.items():
        print(f"  {k}: mean {sum(v) / len(v):.1f}")
    name, t_acc, turn = timelines[len(timelines) // 2]
    print(f"  timeline of {name} (0 = its connection accepted by the proxy; the proxy's own "
          f"reads, so a byte arrives {rtt / 2:.0f} ms later):")
    for t, kind, n, what in turn:
        print(f"    {t - t_acc:8.1f}  {n:7s} {what}")
PY

# The data connections reach vsftpd only through the proxy's mirrored ports: a second proxy
# without delay carries this part, and only the clients' own CPU time is compared.
/usr/bin/python3 "$top/bench/delay/delayproxy.py" --upstream "127.0.0.2:$port" --delay-ms 0 \
    --data-ports "$pasv_lo-$((pasv_lo + 49))" --listen 127.0.0.1:0 > "$work/proxy0.port" 2> /dev/null &
kill "$proxy"; wait "$proxy" 2> /dev/null || true
proxy=$!
for _ in $(seq 100); do [ -s "$work/proxy0.port" ] && break; sleep 0.05; done
port0=$(head -n1 "$work/proxy0.port")
echo
echo "$loop_count files of 1 KiB over FTPS through the proxy at 0 ms, CPU time of each client:"
cpu() { # label command...
    local label=$1
    shift
    /usr/bin/time -f "%e %U %S" -o "$work/time" "$@" > /dev/null 2>&1
    awk -v l="$label" -v n="$loop_count" '{ printf "  %-28s %.2f s, %.0f files/s; CPU user %.2f s + system %.2f s = %.2f ms per file\n", l, $1, n / $1, $2, $3, ($2 + $3) * 1000 / n }' "$work/time"
}
cpu "lodrin-ftpput" "$ftpput" localhost "$port0" anonymous x "$work/loop" /up/loop-ours --tls "$cert"
cpu "lftp mput" lftp -u anonymous,x -e "$lftp_tls mkdir /up/loop-lftp; cd /up/loop-lftp; mput $work/loop/*; quit" "ftp://localhost:$port0"
[ "$(ls "$work/root/up/loop-ours" | wc -l)" -eq "$loop_count" ] && [ "$(ls "$work/root/up/loop-lftp" | wc -l)" -eq "$loop_count" ] ||
    { echo "loopback: files missing" >&2; exit 1; }
