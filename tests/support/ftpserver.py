#!/usr/bin/python3
"""A real FTP server (pyftpdlib) for the tests, on a loopback address and a free port.

Prints "READY <port>" once it listens, and stops when its standard input closes, so that it never
outlives the test that started it. With --uploads FILE it writes a line for every upload as it
records it: "complete NAME" or "incomplete NAME" (NAME relative to the root).
"""
import argparse
import os
import socket
import sys
import threading

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--root", required=True)
    parser.add_argument("--user", default="")
    parser.add_argument("--password", default="")
    parser.add_argument("--anonymous", action="store_true", help="anonymous login with write access")
    parser.add_argument("--read-limit", type=int, default=0, help="bytes per second sent to the client")
    parser.add_argument("--write-limit", type=int, default=0, help="bytes per second taken from the client")
    parser.add_argument("--receive-buffer", type=int, default=0, help="SO_RCVBUF of the data connections")
    parser.add_argument("--no-rest", action="store_true", help="refuse REST")
    parser.add_argument("--tls-cert", default="")
    parser.add_argument("--tls-key", default="")
    parser.add_argument("--log", default="", help="file that receives the server's log of commands")
    parser.add_argument("--uploads", default="", help="file that receives a line for each upload")
    args = parser.parse_args()

    authorizer = DummyAuthorizer()
    if args.user:
        authorizer.add_user(args.user, args.password, args.root, perm="elradfmwMT")
    if args.anonymous:
        authorizer.add_anonymous(args.root, perm="elradfmwMT")

    handler = FTPHandler
    data_handler = FTPHandler.dtp_handler
    if args.tls_cert:
        from pyftpdlib.handlers import TLS_DTPHandler, TLS_FTPHandler
        handler = TLS_FTPHandler
        data_handler = TLS_DTPHandler

    class Handler(handler):
        pass

    if args.tls_cert:
        Handler.certfile = args.tls_cert
        Handler.keyfile = args.tls_key or None
        Handler.tls_control_required = True
        Handler.tls_data_required = True

    if args.uploads:
        uploads = open(args.uploads, "a", buffering=1)
        root = os.path.realpath(args.root)

        def record(kind, path):
            uploads.write("%s %s\n" % (kind, os.path.relpath(os.path.realpath(path), root)))
            uploads.flush()

        Handler.on_file_received = lambda self, path: record("complete", path)
        Handler.on_incomplete_file_received = lambda self, path: record("incomplete", path)

    Handler.authorizer = authorizer
    Handler.permit_foreign_addresses = False
    if args.no_rest:
        Handler.proto_cmds = dict(handler.proto_cmds)
        Handler.proto_cmds.pop("REST", None)
    if args.read_limit or args.write_limit:
        # Over TLS the throttled data connections are TLS ones as well.
        class Throttled(ThrottledDTPHandler, data_handler):
            read_limit = args.write_limit
            write_limit = args.read_limit
        Handler.dtp_handler = Throttled
    if args.receive_buffer:
        class SmallBuffer(Handler.dtp_handler):
            def __init__(self, sock, cmd_channel):
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.receive_buffer)
                super().__init__(sock, cmd_channel)
        Handler.dtp_handler = SmallBuffer

    import logging
    if args.log:
        logging.basicConfig(filename=args.log, level=logging.DEBUG)
    else:
        logging.basicConfig(stream=open(os.devnull, "w"), level=logging.CRITICAL)

    server = FTPServer((args.host, 0), Handler)
    port = server.socket.getsockname()[1]
    sys.stdout.write("READY %d\n" % port)
    sys.stdout.flush()

    def watch_stdin():
        while sys.stdin.buffer.read(4096):
            pass
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
