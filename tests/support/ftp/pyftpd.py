#!/usr/bin/python3
"""Runs a pyftpdlib server for the FTP tests and benchmarks.

Binds the given address on an ephemeral port, prints the port on the first line of standard
output and serves until killed (or, with --stdin-watch, until standard input closes, so that the
server never outlives the test that started it).
"""
import argparse
import logging
import os
import socket
import struct
import sys
import threading

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--root", required=True)
    parser.add_argument("--user", default="user")
    parser.add_argument("--password", default="secret")
    parser.add_argument("--buffer", type=int, default=0,
                        help="data channel buffer size in bytes (0: pyftpdlib's own)")
    parser.add_argument("--stdin-watch", action="store_true")
    parser.add_argument("--tls-cert", default="",
                        help="PEM file with certificate and key: explicit FTP over TLS")
    parser.add_argument("--tls-required", action="store_true",
                        help="with --tls-cert: refuse plain control and data connections")
    parser.add_argument("--tls-no-resume", action="store_true",
                        help="with --tls-cert: no TLS session can be resumed")
    parser.add_argument("--tls-data-cert", default="",
                        help="with --tls-cert: data connections show this certificate and key "
                             "instead, and never resume")
    parser.add_argument("--cut-data", type=int, default=0,
                        help="cut every data connection once this many bytes came in")
    parser.add_argument("--cut-how", choices=["alert", "reset", "close"], default="reset",
                        help="with --cut-data: a fatal TLS alert record then a reset, a reset, "
                             "or an orderly TCP end without a close_notify")
    parser.add_argument("--login-log", default="",
                        help="append one line per PASS received: user, password, whether the "
                             "control connection was in TLS (a failed log-in is answered at once)")
    parser.add_argument("--refuse", action="append", default=[], metavar="VERB",
                        help="answer every VERB command with \"504 The test server refuses "
                             "VERB.\" (repeatable)")
    args = parser.parse_args()

    logging.basicConfig(level=logging.ERROR)
    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.root, perm="elradfmwMT")

    class Data(DTPHandler):
        pass

    if args.buffer > 0:
        Data.ac_in_buffer_size = args.buffer
        Data.ac_out_buffer_size = args.buffer

    if args.tls_cert:
        from pyftpdlib.handlers import TLS_FTPHandler, TLS_DTPHandler

        class Data(TLS_DTPHandler):
            if args.cut_data > 0:
                # DTPHandler binds handle_read_event to its own handle_read.
                def handle_read_event(self):
                    super().handle_read_event()
                    if self._closed or self.tot_bytes_received < args.cut_data:
                        return
                    raw = self.socket._socket if hasattr(self.socket, "_socket") else self.socket
                    if args.cut_how == "alert":
                        # A fatal handshake_failure alert, as a record of its own.
                        raw.send(b"\x15\x03\x03\x00\x02\x02\x28")
                    if args.cut_how == "close":
                        raw.shutdown(socket.SHUT_RDWR)
                    else:
                        raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
                    self._resp = ("426 The test server cut the data connection.",
                                  logging.info)
                    self.close()

        if args.buffer > 0:
            Data.ac_in_buffer_size = args.buffer
            Data.ac_out_buffer_size = args.buffer

        if args.tls_data_cert:
            from OpenSSL import SSL
            data_context = SSL.Context(SSL.TLS_SERVER_METHOD)
            data_context.use_certificate_chain_file(args.tls_data_cert)
            data_context.use_privatekey_file(args.tls_data_cert)
            data_context.set_session_cache_mode(SSL.SESS_CACHE_OFF)
            data_context.set_options(SSL.OP_NO_TICKET)

            class Data(Data):
                def secure_connection(self, ssl_context):
                    super().secure_connection(data_context)

        class Handler(TLS_FTPHandler):
            pass

        Handler.certfile = args.tls_cert
        if args.tls_no_resume:
            from OpenSSL import SSL
            context = SSL.Context(SSL.TLS_SERVER_METHOD)
            context.use_certificate_chain_file(args.tls_cert)
            context.use_privatekey_file(args.tls_cert)
            context.set_session_cache_mode(SSL.SESS_CACHE_OFF)
            context.set_options(SSL.OP_NO_TICKET)
            Handler.ssl_context = context
        Handler.tls_control_required = args.tls_required
        Handler.tls_data_required = args.tls_required
    else:
        class Handler(FTPHandler):
            pass

    if args.login_log:
        class Handler(Handler):
            auth_failed_timeout = 0

            def ftp_PASS(self, line):
                tls = 1 if getattr(self, "_ssl_established", False) else 0
                with open(args.login_log, "a", encoding="utf-8") as log:
                    log.write("user=%r pass=%r tls=%d\n" % (self.username, line, tls))
                return super().ftp_PASS(line)

    for verb in args.refuse:
        def refuse(self, line, verb=verb.upper()):
            self.respond("504 The test server refuses %s." % verb)
        setattr(Handler, "ftp_" + verb.upper(), refuse)

    Handler.authorizer = authorizer
    Handler.dtp_handler = Data
    Handler.banner = "Lodrin test server ready."

    server = FTPServer((args.host, 0), Handler)
    print(server.address[1], flush=True)

    if args.stdin_watch:
        def watch():
            sys.stdin.read()
            os._exit(0)
        threading.Thread(target=watch, daemon=True).start()

    server.serve_forever(handle_exit=False)


if __name__ == "__main__":
    main()
