#!/usr/bin/python3
"""An ssh-agent that takes every connection and never answers: listens on a unix socket, holds each
connection open without reading a request or writing a reply.

Usage: silentagent.py --socket PATH --log FILE

Prints "READY 0" once it listens, appends "ACCEPTED" to the log for each connection, and stops
when its standard input closes.
"""
import argparse
import os
import socket
import sys
import threading


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--socket", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(args.socket)
    listener.listen(8)

    def end_with_stdin():
        while sys.stdin.buffer.read(4096):
            pass
        os.unlink(args.socket)
        os._exit(0)

    threading.Thread(target=end_with_stdin, daemon=True).start()
    sys.stdout.write("READY 0\n")
    sys.stdout.flush()
    held = []  # open, and never read from or written to
    while True:
        conn, _ = listener.accept()
        held.append(conn)
        with open(args.log, "a") as log:
            log.write("ACCEPTED\n")


if __name__ == "__main__":
    main()
