#!/usr/bin/python3
"""A fault-injecting TCP proxy between an FTP client and a real FTP server, for tests.

Listens on 127.0.0.1 on an ephemeral port and prints that port on the first line of standard
output. Each client connection gets a connection to the server; the control connection is
forwarded line by line, and 227 (PASV) and 229 (EPSV) replies are rewritten to a port of the
proxy, so that passive data connections pass through it too. Plain FTP only: the proxy cannot
read an encrypted control connection, and PORT/EPRT (active mode) are passed on unchanged.

Faults, chosen on the command line (byte counts are bytes going to the server on a data
connection; --data-index picks one data connection, counting from 1, instead of all):
  --stall-data N       after N bytes, stop forwarding and keep both ends open (the client's
                       writes block once the buffers are full)
  --cut-data N         after N bytes, end the server's side cleanly (FIN) and reset the
                       client's side (RST)
  --reset-data N       after N bytes, reset both sides
  --rate B             forward at most B bytes per second in each direction
  --withhold-reply C   never pass on a reply with code C (e.g. 220: accept but never greet;
                       226: the end of a transfer); may be given more than once

Runs until killed or, with --stdin-watch, until standard input closes.
"""
import argparse
import os
import re
import select
import socket
import struct
import sys
import threading
import time

ARGS = None
DATA_COUNT = 0
DATA_LOCK = threading.Lock()


def reset(sock):
    """Closes sock with a TCP reset instead of an orderly end."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


def hold_forever():
    threading.Event().wait()


def paced_sendall(dst, data, state):
    """Sends data, keeping the average under --rate bytes per second since state's start."""
    if ARGS.rate <= 0:
        dst.sendall(data)
        return
    step = max(1, min(len(data), ARGS.rate // 20))
    for i in range(0, len(data), step):
        chunk = data[i:i + step]
        state["sent"] += len(chunk)
        ahead = state["sent"] / ARGS.rate - (time.monotonic() - state["start"])
        if ahead > 0:
            time.sleep(ahead)
        dst.sendall(chunk)


def relay_data(client, server, faulty):
    """Forwards a data connection both ways, applying the data faults if faulty."""
    limit = (ARGS.stall_data or ARGS.cut_data or ARGS.reset_data) if faulty else 0
    chunk = 65536 if ARGS.rate <= 0 else max(1, min(65536, ARGS.rate // 20))
    peers = {client: server, server: client}
    pacing = {s: {"sent": 0, "start": time.monotonic()} for s in peers}
    to_server = 0
    try:
        while peers:
            readable, _, _ = select.select(list(peers), [], [])
            for src in readable:
                dst = peers[src]
                want = chunk
                if src is client and limit:
                    want = min(want, limit - to_server)
                data = src.recv(want)
                if not data:
                    dst.shutdown(socket.SHUT_WR)
                    del peers[src]
                    continue
                paced_sendall(dst, data, pacing[src])
                if src is client:
                    to_server += len(data)
                    if limit and to_server >= limit:
                        inject_fault(client, server)
                        return
    except OSError:
        reset(client)
        reset(server)
        return
    client.close()
    server.close()


def inject_fault(client, server):
    if ARGS.stall_data:
        hold_forever()
    elif ARGS.cut_data:
        server.shutdown(socket.SHUT_WR)
        reset(client)
        # Let the server end its side in its own time.
        try:
            while server.recv(65536):
                pass
        except OSError:
            pass
        server.close()
    else:
        reset(client)
        reset(server)


def serve_data(listener, server_addr):
    global DATA_COUNT
    try:
        client, _ = listener.accept()
    except OSError:
        return
    finally:
        listener.close()
    with DATA_LOCK:
        DATA_COUNT += 1
        index = DATA_COUNT
    faulty = ARGS.data_index in (0, index)
    try:
        server = socket.create_connection(server_addr)
    except OSError:
        reset(client)
        return
    relay_data(client, server, faulty)


def open_data_listener(server_addr):
    """Listens for one data connection that is passed on to server_addr; returns its port."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if ARGS.rate > 0 or ARGS.stall_data:
        # A small window, so that the client's socket holds what the link has not taken.
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    threading.Thread(target=serve_data, args=(listener, server_addr), daemon=True).start()
    return listener.getsockname()[1]


def rewrite_reply(line, server_host):
    m = re.match(rb"^227 (.*?)(\d+),(\d+),(\d+),(\d+),(\d+),(\d+)(.*)$", line, re.S)
    if m:
        host = b".".join(m.group(i) for i in range(2, 6)).decode()
        port = int(m.group(6)) * 256 + int(m.group(7))
        mine = open_data_listener((host, port))
        return b"227 %s127,0,0,1,%d,%d%s" % (m.group(1), mine // 256, mine % 256, m.group(8))
    m = re.match(rb"^229 (.*)\|\|\|(\d+)\|(.*)$", line, re.S)
    if m:
        mine = open_data_listener((server_host, int(m.group(2))))
        return b"229 %s|||%d|%s" % (m.group(1), mine, m.group(3))
    return line


def pump_replies(server, client, server_host):
    withheld = set(str(c).encode() for c in ARGS.withhold_reply)
    dropping = None  # the code of a multi-line reply being withheld
    reader = server.makefile("rb")
    try:
        for line in reader:
            code = line[:3]
            if dropping is not None:
                if line[:4] == dropping + b" ":
                    dropping = None
                continue
            if code in withheld:
                if line[3:4] == b"-":
                    dropping = code
                continue
            client.sendall(rewrite_reply(line, server_host))
        client.shutdown(socket.SHUT_WR)
    except OSError:
        reset(client)


def pump_commands(client, server):
    try:
        while True:
            data = client.recv(65536)
            if not data:
                server.shutdown(socket.SHUT_WR)
                return
            server.sendall(data)
    except OSError:
        reset(server)


def serve_control(client, server_addr):
    try:
        server = socket.create_connection(server_addr)
    except OSError:
        reset(client)
        return
    threading.Thread(target=pump_replies, args=(server, client, server_addr[0]),
                     daemon=True).start()
    pump_commands(client, server)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--server-host", default="127.0.0.1")
    parser.add_argument("--server-port", type=int, required=True)
    parser.add_argument("--stall-data", type=int, default=0)
    parser.add_argument("--cut-data", type=int, default=0)
    parser.add_argument("--reset-data", type=int, default=0)
    parser.add_argument("--data-index", type=int, default=0)
    parser.add_argument("--rate", type=int, default=0)
    parser.add_argument("--withhold-reply", type=int, action="append", default=[])
    parser.add_argument("--stdin-watch", action="store_true")
    ARGS = parser.parse_args()

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)

    if ARGS.stdin_watch:
        def watch():
            sys.stdin.read()
            os._exit(0)
        threading.Thread(target=watch, daemon=True).start()

    server_addr = (ARGS.server_host, ARGS.server_port)
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve_control, args=(client, server_addr), daemon=True).start()


if __name__ == "__main__":
    main()
