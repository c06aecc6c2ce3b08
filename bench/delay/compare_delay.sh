#!/usr/bin/env bash
# Uploads over a link with a real round trip: the window's upload run (lodrin-upload, whole
# process, start-up and QUIT included, the window's default settings) beside its peers, through
# delayproxy.py (a fixed one-way delay on every byte of the control and data connections, each
# new connection charged its handshake), against vsftpd on 127.0.0.2, plain and over FTPS
# (TLS forced, require_ssl_reuse=YES):
#   - 200 files of 1 KiB in 10 folders beside lftp's serial mirror -R;
#   - one 64 MiB file beside curl -T (plain) and curl --ssl-reqd -T (FTPS), each stored into a
#     folder that exists already (the everyday case of a site whose folders exist: the window
#     run's /up/bN is made on disk before it runs, as curl stores into /up);
# and on loopback without the proxy, 1000 files of 1 KiB over FTPS beside lftp's mirror -R.
# Every upload is compared with its source. Prints medians of RUNS (default 3) runs, the ratio
# peer time / our time beside its goal, and the commands each client sent per file, counted in
# vsftpd's protocol log. PROXY_COST=1 first shows the proxy's own cost at zero delay: a 512 MiB
# curl -T direct and through the proxy.
#   RTT_MS (default 30)  round trip through the proxy
#   PARTS                any of "cost plain tls loopback" (default all); plain-many,
#                        plain-big, tls-many, tls-big run half of plain or tls
#   KEEP=DIR             keep the logs (vsftpd's and the proxy's) in DIR
# Run as root (vsftpd); installs lftp and curl with apt-get when they are missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${LODRIN_BUILD_DIR:-$top/build}
driver=$build/bench/transfer/lodrin-upload
runs=${RUNS:-3}
rtt_ms=${RTT_MS:-30}
parts=${PARTS:-cost plain tls loopback}
proxy_py=$top/bench/delay/delayproxy.py
source "$top/bench/delay/free_range.inc.sh"
[ -x "$driver" ] || { echo "build lodrin-upload first ($driver)" >&2; exit 1; }
missing=()
for tool in curl lftp; do command -v "$tool" > /dev/null || missing+=("$tool"); done
if [ ${#missing[@]} -gt 0 ]; then
    apt-get install -y "${missing[@]}" > /dev/null || { apt-get update > /dev/null && apt-get install -y "${missing[@]}" > /dev/null; }
fi
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
export LODRIN_BENCH_TRUST_ONCE=1

now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
free_port() { /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# One setting (plain or tls, with or without the proxy) in a subshell of its own: its vsftpd,
# its proxy, its data. Prints its result lines.
#   setting NAME TLS(0/1) DELAY_MS(empty: no proxy) WORK...
setting() (
    name=$1 tls=$2 delay=$3
    shift 3
    tag=$*
    work=$(mktemp -d)
    proxy=
    cleanup() {
        [ -n "$proxy" ] && { kill "$proxy" 2> /dev/null || true; wait "$proxy" 2> /dev/null || true; }
        if declare -F cleanup_server > /dev/null; then cleanup_server; fi
        if [ -n "${KEEP:-}" ]; then mkdir -p "$KEEP"; cp "$work"/*.log "$KEEP/" 2> /dev/null || true
            for f in "$work"/*.log; do [ -e "$f" ] && mv "$KEEP/$(basename "$f")" "$KEEP/$name-$tag-$(basename "$f")"; done; fi
        rm -rf "$work"
    }
    trap cleanup EXIT
    # Under TLS the proxy cannot read the 227 replies, so vsftpd names the proxy's address and
    # a port range the proxy mirrors; in plain text the proxy rewrites them.
    pasv_lo=$(free_range) pasv_hi=
    pasv_hi=$((pasv_lo + 49))
    conf="log_ftp_protocol=YES
xferlog_enable=YES
xferlog_std_format=NO
vsftpd_log_file=$work/vsftpd.log"
    address=127.0.0.1
    if [ -n "$delay" ]; then
        address=127.0.0.2
        if [ "$tls" = 1 ]; then
            conf="$conf
pasv_address=127.0.0.1
pasv_min_port=$pasv_lo
pasv_max_port=$pasv_hi"
        fi
    fi
    VSFTPD_TLS=$tls VSFTPD_ADDRESS=$address VSFTPD_CONF=$conf source "$top/bench/ftp/vsftpd.inc.sh"
    # localhost: the name in the test certificate, which the peers check.
    host=localhost cport=$port
    if [ -n "$delay" ]; then
        extra=()
        [ "$tls" = 1 ] && extra=(--data-ports "$pasv_lo-$pasv_hi")
        # Every read in the log, but not while the proxy's own cost is measured.
        [ "$delay" != 0 ] && extra+=(--trace)
        /usr/bin/python3 "$proxy_py" --upstream "127.0.0.2:$port" --delay-ms "$delay" \
            --log "$work/proxy.log" "${extra[@]}" > "$work/proxy.port" &
        proxy=$!
        for _ in $(seq 100); do [ -s "$work/proxy.port" ] && break; sleep 0.05; done
        cport=$(head -n1 "$work/proxy.port")
    fi
    lftp_tls= curl_tls=()
    if [ "$tls" = 1 ]; then
        # Verified against the certificate: without verification lftp 4.9 took 3 to 4 times
        # as long for 200 files over FTPS on loopback.
        lftp_tls="set ftp:ssl-force true; set ftp:ssl-protect-data true; set ssl:ca-file $cert; set ssl:verify-certificate yes;"
        curl_tls=(--ssl-reqd --cacert "$cert")
    fi

    # Commands in vsftpd's log since line $1, as "VERB count ..." and a total.
    log_mark() { wc -l < "$work/vsftpd.log"; }
    commands() {
        sleep 0.2 # the session's last lines (QUIT)
        tail -n +"$(($1 + 1))" "$work/vsftpd.log" | sed -n 's/.*FTP command: Client "[^"]*", "\([A-Za-z]*\).*/\1/p' |
            sort | uniq -c | sort -rn | awk '{ t += $1; s = s sprintf("%s %d, ", $2, $1) } END { printf "%d (%s)", t, substr(s, 1, length(s) - 2) }'
    }
    # From the proxy's log, for a process that ran from $1 to $2 (wall clock): how long after
    # its start it connected, and how long it lived after its last command.
    ends() {
        [ -n "$delay" ] || return 0
        /usr/bin/python3 - "$work/proxy.log" "$1" "$2" <<'PY'
import sys
lines = open(sys.argv[1]).read().splitlines()
zero = float(lines[0].split()[2])
t0, t1 = (float(x) for x in sys.argv[2:4])
ev = [(zero + float(l.split()[0]) / 1000, l.split(None, 1)[1]) for l in lines[1:] if l.strip()]
ev = [(t, e) for t, e in ev if t0 <= t <= t1]
acc = next(t for t, e in ev if e.startswith("ctl") and " accepted" in e)
last = max(t for t, e in ev if e.startswith("ctl") and " c>s read " in e)
print(f"connect {1000 * (acc - t0):.0f} ms after start, exit {1000 * (t1 - last):.0f} ms after the last command", end="")
PY
    }
    per_file() { awk -v t="$1" -v n="$2" 'BEGIN { printf "%.2f", t / n }'; }

    for what in "$@"; do
        case $what in
        many) # FILES files of 1 KiB in FOLDERS folders
            files=$FILES folders=$FOLDERS
            mkdir -p "$work/many"
            for d in $(seq -w 1 "$folders"); do
                mkdir -p "$work/many/d$d"
                for f in $(seq -w 1 $((files / folders))); do head -c 1024 /dev/urandom > "$work/many/d$d/f$f.html"; done
            done
            : > "$work/ours"; : > "$work/peer"
            for i in $(seq "$runs"); do
                m=$(log_mark)
                t0=$(now)
                "$driver" "$host" "$cport" anonymous x "/up/l$i" "$work/many" "$work/many" > "$work/out" 2> /dev/null || true
                t1=$(now)
                diff -r "$work/many" "$work/root/up/l$i" > /dev/null || { echo "$name: the window run's upload differs" >&2; cat "$work/out" >&2; exit 1; }
                echo "$t0 $t1" | awk '{ print $2 - $1 }' >> "$work/ours"
                [ "$i" = 1 ] && ours_cmds=$(commands "$m")
                m=$(log_mark)
                t0=$(now)
                lftp -u anonymous,x -e "set cmd:fail-exit yes; $lftp_tls mirror -R --parallel=1 $work/many /up/m$i; quit" "ftp://$host:$cport" > /dev/null
                t1=$(now)
                diff -r "$work/many" "$work/root/up/m$i" > /dev/null || { echo "$name: lftp's upload differs" >&2; exit 1; }
                echo "$t0 $t1" | awk '{ print $2 - $1 }' >> "$work/peer"
                [ "$i" = 1 ] && peer_cmds=$(commands "$m")
            done
            o=$(median < "$work/ours"); p=$(median < "$work/peer")
            awk -v n="$name" -v f="$files" -v d="$folders" -v o="$o" -v p="$p" -v g="$GOAL" 'BEGIN {
                printf "%-8s %d files of 1 KiB in %d folders: window run %.2f s (%.1f files/s), lftp mirror -R %.2f s, ratio %.2f (goal >= %s)\n", n, f, d, o, f / o, p, p / o, g }'
            echo "         commands, window run: ${ours_cmds%% *} = $(per_file "${ours_cmds%% *}" "$files") per file ${ours_cmds#* }"
            echo "         commands, lftp:       ${peer_cmds%% *} = $(per_file "${peer_cmds%% *}" "$files") per file ${peer_cmds#* }"
            ;;
        big) # one file of BIG_MIB MiB
            mkdir -p "$work/src"
            head -c $((BIG_MIB << 20)) /dev/urandom > "$work/src/big.bin"
            : > "$work/ours"; : > "$work/peer"
            for i in $(seq "$runs"); do
                # An existing folder, owned like /up, so the run makes nothing (curl neither).
                mkdir -p "$work/root/up/b$i"
                chown ftp "$work/root/up/b$i"
                m=$(log_mark)
                t0=$(now)
                "$driver" "$host" "$cport" anonymous x "/up/b$i" "$work/src" "$work/src/big.bin" > "$work/out" 2> /dev/null || true
                t1=$(now)
                cmp -s "$work/src/big.bin" "$work/root/up/b$i/big.bin" || { echo "$name: the window run's upload differs" >&2; cat "$work/out" >&2; exit 1; }
                echo "$t0 $t1" | awk '{ print $2 - $1 }' >> "$work/ours"
                [ "$i" = 1 ] && ours_cmds=$(commands "$m") && ours_ends=$(ends "$t0" "$t1")
                m=$(log_mark)
                t0=$(now)
                curl -sS "${curl_tls[@]}" -T "$work/src/big.bin" "ftp://anonymous:x@$host:$cport/up/c$i.bin"
                t1=$(now)
                cmp -s "$work/src/big.bin" "$work/root/up/c$i.bin" || { echo "$name: curl's upload differs" >&2; exit 1; }
                echo "$t0 $t1" | awk '{ print $2 - $1 }' >> "$work/peer"
                [ "$i" = 1 ] && peer_cmds=$(commands "$m") && peer_ends=$(ends "$t0" "$t1")
            done
            o=$(median < "$work/ours"); p=$(median < "$work/peer")
            awk -v n="$name" -v m="$BIG_MIB" -v o="$o" -v p="$p" -v g="$GOAL" -v c="curl${curl_tls[*]:+ --ssl-reqd} -T" 'BEGIN {
                printf "%-8s one %d MiB file: window run %.3f s, %s %.3f s, ratio %.2f (goal >= %s)\n", n, m, o, c, p, p / o, g }'
            echo "         commands, window run: ${ours_cmds#* }; ${ours_ends:-}"
            echo "         commands, curl:       ${peer_cmds#* }; ${peer_ends:-}"
            ;;
        cost) # the proxy's own cost at zero delay
            mkdir -p "$work/src"
            head -c $((512 << 20)) /dev/urandom > "$work/src/cost.bin"
            : > "$work/ours"; : > "$work/peer"
            for i in $(seq "$runs"); do
                t0=$(now); curl -sS -T "$work/src/cost.bin" "ftp://anonymous:x@127.0.0.2:$port/up/d$i.bin"; t1=$(now)
                echo "$t0 $t1" | awk '{ print $2 - $1 }' >> "$work/ours"
                t0=$(now); curl -sS -T "$work/src/cost.bin" "ftp://anonymous:x@$host:$cport/up/p$i.bin"; t1=$(now)
                echo "$t0 $t1" | awk '{ print $2 - $1 }' >> "$work/peer"
                cmp -s "$work/src/cost.bin" "$work/root/up/p$i.bin" || { echo "proxy: upload differs" >&2; exit 1; }
                rm -f "$work/root/up/d$i.bin" "$work/root/up/p$i.bin"
            done
            o=$(median < "$work/ours"); p=$(median < "$work/peer")
            awk -v o="$o" -v p="$p" 'BEGIN {
                printf "proxy at 0 ms: 512 MiB curl -T direct %.3f s (%.0f MiB/s), through the proxy %.3f s (%.0f MiB/s)\n", o, 512 / o, p, 512 / p }'
            ;;
        esac
    done
)

half=$(awk -v r="$rtt_ms" 'BEGIN { print r / 2 }')
echo "vsftpd $(/usr/sbin/vsftpd -v 0>&1 2>&1 | head -n1 || true), $(lftp --version | head -n1 | cut -d'|' -f1-2), $(curl --version | head -n1 | cut -d' ' -f1-2); runs $runs; load $(cut -d' ' -f1-3 /proc/loadavg)"
for part in $parts; do
    case $part in
    cost) setting cost 0 0 cost ;;
    plain | plain-many | plain-big)
        echo "plain FTP through the proxy, round trip $rtt_ms ms:"
        [ "$part" = plain-big ] || FILES=200 FOLDERS=10 GOAL=1.3 setting plain 0 "$half" many
        [ "$part" = plain-many ] || BIG_MIB=64 GOAL=0.85 setting plain 0 "$half" big
        ;;
    tls | tls-many | tls-big)
        echo "FTPS through the proxy, round trip $rtt_ms ms:"
        [ "$part" = tls-big ] || FILES=200 FOLDERS=10 GOAL=1.0 setting ftps 1 "$half" many
        [ "$part" = tls-many ] || BIG_MIB=64 GOAL=0.8 setting ftps 1 "$half" big
        ;;
    loopback)
        echo "FTPS on loopback, no proxy:"
        FILES=1000 FOLDERS=1 GOAL=1.0 setting ftps-lo 1 "" many
        ;;
    esac
done
