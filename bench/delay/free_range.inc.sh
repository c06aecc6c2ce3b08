# Sourced by the delay benchmarks: free_range prints the first of 50 consecutive ports, below the
# kernel's ephemeral range, that are free on 127.0.0.1 and 127.0.0.2 (vsftpd's passive ports,
# which the proxy mirrors).
free_range() {
    /usr/bin/python3 - <<'PY'
import random, socket
for _ in range(200):
    lo = random.randrange(20000, 32000 - 50)
    held = []
    try:
        for port in range(lo, lo + 50):
            for host in ("127.0.0.1", "127.0.0.2"):
                s = socket.socket()
                s.bind((host, port))
                held.append(s)
    except OSError:
        continue
    finally:
        for s in held:
            s.close()
    print(lo)
    break
else:
    raise SystemExit("no 50 free ports")
PY
}
