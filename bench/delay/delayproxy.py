#!/usr/bin/python3
"""A TCP proxy for FTP that puts a fixed one-way delay on every byte, both ways, of the control
connection and of every data connection.

    delayproxy.py --listen 127.0.0.1:0 --upstream 127.0.0.2:21 --delay-ms 15 [--data-ports A-B]
                  [--log FILE]

It prints the port it listens on as its first line of output.

Forwarding is a delay line, not read-sleep-write: every chunk read at t is queued with t + delay
and written when that time comes, while reading goes on, so the delay adds latency and takes no
throughput (reading pauses only when more than --window bytes are in flight one way, or the
receiving socket pushes back).

Each new connection is charged its TCP handshake. The kernel has completed the client's
handshake before the proxy sees it, so the proxy holds the connection for three one-way delays
before it connects to the server: on a real link the SYN and the SYN-ACK take one round trip
and the first byte the client sends after them another one-way delay, so a byte the client sends
at once reaches the server at 3 x delay, and the server's greeting, sent when the handshake
completes, reaches the client at 4 x delay, as it does here. The client's connect() itself
returns at once, not after a round trip: what it does on other connections meanwhile happens
early, which for passive FTP costs nothing, since the server answers STOR only when both the
command and the data connection have arrived.

Data connections: a 227 or 229 reply on a control connection that is still in plain text is
rewritten to a port of the proxy's own, opened for that one data connection. Once the control
connection is under TLS the replies cannot be read; then --data-ports A-B mirrors the server's
passive port range: the proxy listens on each of those ports at its own address and forwards to
the same port on the server's address (give the server a passive address equal to the proxy's,
e.g. vsftpd's pasv_address).

The log (--log) has one line per event with a time in milliseconds since start: connections
opened, connected, half-closed and closed, with their byte counts, and every control line
either way while the control connection is in plain text; with --trace also every read, its
direction and size (a TLS handshake shows as its flights).
"""

import argparse
import asyncio
import collections
import re
import socket
import sys
import time

T0 = time.monotonic()
log_file = None
trace = False  # every read in the log, with its size


def log(text):
    if log_file:
        log_file.write(f"{(time.monotonic() - T0) * 1000:10.1f} {text}\n")


class Pipe:
    """One direction of a connection: bytes from src are written to dst delay seconds later."""

    def __init__(self, conn, name, delay, window):
        self.conn = conn
        self.name = name
        self.delay = delay
        self.window = window
        self.queue = collections.deque()
        self.queued = 0
        self.src = None  # transports
        self.dst = None
        self.eof = False  # src has ended
        self.closed = False  # dst has been told
        self.timer = None
        self.dst_full = False
        self.src_paused = False
        self.bytes = 0
        self.filter = None  # a callable turning bytes into bytes (control lines)

    def feed(self, data):
        if trace:
            log(f"{self.conn.name} {self.name} read {len(data)}")
        if self.filter:
            data = self.filter(data)
            if not data:
                return
        self.bytes += len(data)
        loop = asyncio.get_running_loop()
        if self.delay == 0 and not self.queue and self.dst:
            self.dst.write(data)
            return
        self.queue.append((loop.time() + self.delay, data))
        self.queued += len(data)
        self.throttle()
        if len(self.queue) == 1:
            self.schedule()

    def end(self):
        if self.eof:
            return
        self.eof = True
        if self.filter:
            rest = self.filter(None)
            if rest:
                self.feed_raw(rest)
        log(f"{self.conn.name} {self.name} end after {self.bytes} bytes")
        self.schedule()

    def feed_raw(self, data):
        saved, self.filter = self.filter, None
        self.feed(data)
        self.filter = saved

    def schedule(self):
        if self.timer:
            self.timer.cancel()
            self.timer = None
        if not self.dst:
            return
        loop = asyncio.get_running_loop()
        if self.queue:
            due = self.queue[0][0]
            if due <= loop.time():
                self.flush()
            else:
                self.timer = loop.call_at(due, self.flush)
        elif self.eof and not self.closed:
            self.flush()

    def flush(self):
        self.timer = None
        if not self.dst:
            return
        loop = asyncio.get_running_loop()
        now = loop.time()
        while self.queue and self.queue[0][0] <= now:
            _, data = self.queue.popleft()
            self.queued -= len(data)
            if not self.dst.is_closing():
                self.dst.write(data)
        self.throttle()
        if self.queue:
            self.timer = loop.call_at(self.queue[0][0], self.flush)
        elif self.eof and not self.closed:
            self.closed = True
            if not self.dst.is_closing() and self.dst.can_write_eof():
                try:
                    self.dst.write_eof()
                except OSError:  # the peer has gone already
                    pass
            self.conn.half_closed()

    def throttle(self):
        # After the end of its stream the source stays paused: reading again would report the
        # end again.
        want_pause = self.queued > self.window or self.dst_full or self.eof
        if self.src and want_pause != self.src_paused:
            self.src_paused = want_pause
            if want_pause:
                self.src.pause_reading()
            else:
                self.src.resume_reading()


class Side(asyncio.Protocol):
    """One socket of a proxied connection: what it reads goes into its outgoing pipe."""

    def __init__(self, conn, out_pipe, in_pipe):
        self.conn = conn
        self.out_pipe = out_pipe  # bytes read here
        self.in_pipe = in_pipe  # bytes written here

    def data_received(self, data):
        self.out_pipe.feed(data)

    def eof_received(self):
        self.out_pipe.end()
        return True

    def connection_lost(self, exc):
        if exc:
            log(f"{self.conn.name} {self.out_pipe.name} lost: {exc}")
        if not self.out_pipe.eof:
            self.out_pipe.end()
        self.conn.lost(self)

    def pause_writing(self):
        self.in_pipe.dst_full = True
        self.in_pipe.throttle()

    def resume_writing(self):
        self.in_pipe.dst_full = False
        self.in_pipe.throttle()


class Connection:
    count = 0

    def __init__(self, proxy, upstream, kind):
        Connection.count += 1
        self.name = f"{kind}{Connection.count}"
        self.proxy = proxy
        self.upstream = upstream
        self.up = Pipe(self, "c>s", proxy.delay, proxy.window)
        self.down = Pipe(self, "s>c", proxy.delay, proxy.window)
        self.client = Side(self, self.up, self.down)
        self.server = None
        self.client_transport = None
        self.server_transport = None
        self.sides_lost = 0
        self.halves = 0

    def accepted(self, transport):
        self.client_transport = transport
        self.up.src = transport
        self.down.dst = transport
        transport.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        log(f"{self.name} accepted, upstream {self.upstream[0]}:{self.upstream[1]}")
        loop = asyncio.get_running_loop()
        hold = 3 * self.proxy.delay
        if hold:
            loop.call_later(hold, lambda: loop.create_task(self.connect()))
        else:
            loop.create_task(self.connect())

    async def connect(self):
        loop = asyncio.get_running_loop()
        self.server = Side(self, self.down, self.up)
        try:
            transport, _ = await loop.create_connection(lambda: self.server, *self.upstream)
        except OSError as e:
            log(f"{self.name} upstream failed: {e}")
            self.client_transport.abort()
            return
        transport.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        log(f"{self.name} connected")
        self.server_transport = transport
        self.down.src = transport
        self.up.dst = transport
        self.up.throttle()
        self.down.throttle()
        self.up.schedule()

    def half_closed(self):
        self.halves += 1
        if self.halves == 2:
            self.close()

    def lost(self, side):
        self.sides_lost += 1
        if self.sides_lost == 2 or (self.up.closed and self.down.closed):
            self.close()

    def close(self):
        for t in (self.client_transport, self.server_transport):
            if t and not t.is_closing():
                t.close()
        if not getattr(self, "logged", False):
            self.logged = True
            log(f"{self.name} closed, c>s {self.up.bytes} bytes, s>c {self.down.bytes} bytes")


class ControlFilter:
    """Splits a plain-text control stream into lines: logs them, rewrites 227 and 229 replies
    (server to client), and steps aside once the connection turns to TLS."""

    def __init__(self, conn, from_server):
        self.conn = conn
        self.from_server = from_server
        self.buffer = b""
        self.raw = False
        self.peer = None  # the other direction's filter

    def __call__(self, data):
        if data is None:  # end of stream
            rest, self.buffer = self.buffer, b""
            return rest
        if self.raw:
            return data
        self.buffer += data
        out = []
        while not self.raw:
            i = self.buffer.find(b"\n")
            if i < 0:
                break
            line, self.buffer = self.buffer[: i + 1], self.buffer[i + 1 :]
            text = line.decode("latin-1").rstrip("\r\n")
            arrow = "<" if self.from_server else ">"
            log(f"{self.conn.name} {arrow} {text}")
            if self.from_server:
                line = self.rewrite(line, text)
                if text.startswith("234 "):
                    self.raw = self.peer.raw = True
                    log(f"{self.conn.name} TLS from here: control lines not read")
            out.append(line)
        if self.raw:
            out.append(self.buffer)
            self.buffer = b""
        return b"".join(out)

    def rewrite(self, line, text):
        proxy = self.conn.proxy
        m = re.match(r"227 .*?(\d+),(\d+),(\d+),(\d+),(\d+),(\d+)", text)
        if m:
            n = [int(x) for x in m.groups()]
            host = ".".join(map(str, n[:4]))
            port = proxy.data_listener((host, n[4] * 256 + n[5]))
            h = proxy.listen_host.replace(".", ",")
            new = f"227 Entering Passive Mode ({h},{port >> 8},{port & 255}).\r\n"
            log(f"{self.conn.name} rewritten to {new.strip()}")
            return new.encode()
        m = re.match(r"229 .*\(\|\|\|(\d+)\|\)", text)
        if m:
            port = proxy.data_listener((self.conn.upstream[0], int(m.group(1))))
            new = f"229 Entering Extended Passive Mode (|||{port}|)\r\n"
            log(f"{self.conn.name} rewritten to {new.strip()}")
            return new.encode()
        return line


class Proxy:
    def __init__(self, args):
        self.delay = args.delay_ms / 1000.0
        self.window = args.window
        host, port = args.upstream.rsplit(":", 1)
        self.upstream = (host, int(port))
        self.listen_host, listen_port = args.listen.rsplit(":", 1)
        self.listen_port = int(listen_port)
        self.data_ports = args.data_ports

    def serve(self, upstream, kind, control=False, once=None):
        proxy = self

        class Accept(asyncio.Protocol):
            def connection_made(self, transport):
                conn = Connection(proxy, upstream, kind)
                if control:
                    conn.up.filter = ControlFilter(conn, from_server=False)
                    conn.down.filter = ControlFilter(conn, from_server=True)
                    conn.up.filter.peer = conn.down.filter
                    conn.down.filter.peer = conn.up.filter
                self.conn = conn
                conn.accepted(transport)
                if once:
                    once()

            def data_received(self, data):
                self.conn.client.data_received(data)

            def eof_received(self):
                return self.conn.client.eof_received()

            def connection_lost(self, exc):
                self.conn.client.connection_lost(exc)

            def pause_writing(self):
                self.conn.client.pause_writing()

            def resume_writing(self):
                self.conn.client.resume_writing()

        return Accept

    def data_listener(self, upstream):
        """A port of the proxy's own for one data connection to upstream."""
        sock = socket.socket()
        sock.bind((self.listen_host, 0))
        sock.listen(1)
        port = sock.getsockname()[1]
        loop = asyncio.get_running_loop()
        holder = {}

        def done():
            holder["server"].close()

        async def start():
            holder["server"] = await loop.create_server(
                self.serve(upstream, "data", once=done), sock=sock)
            loop.call_later(120, holder["server"].close)

        loop.create_task(start())
        return port

    async def run(self):
        loop = asyncio.get_running_loop()
        server = await loop.create_server(self.serve(self.upstream, "ctl", control=True),
                                          self.listen_host, self.listen_port, backlog=128)
        if self.data_ports:
            a, b = (int(x) for x in self.data_ports.split("-"))
            for p in range(a, b + 1):
                await loop.create_server(self.serve((self.upstream[0], p), "data"),
                                         self.listen_host, p, backlog=16)
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Event().wait()


def main():
    global log_file, trace
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--listen", default="127.0.0.1:0")
    parser.add_argument("--upstream", required=True)
    parser.add_argument("--delay-ms", type=float, default=15.0, help="one way")
    parser.add_argument("--data-ports", help="A-B: the server's passive ports, mirrored")
    parser.add_argument("--window", type=int, default=32 << 20,
                        help="bytes in flight one way before reading pauses")
    parser.add_argument("--log")
    parser.add_argument("--trace", action="store_true", help="log every read and its size")
    args = parser.parse_args()
    trace = args.trace
    if args.log:
        log_file = open(args.log, "w", buffering=1)
        # The log's zero on the wall clock, for matching the log with a process's start and exit.
        log(f"clock {time.time() - (time.monotonic() - T0):.6f}")
    try:
        asyncio.run(Proxy(args).run())
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
