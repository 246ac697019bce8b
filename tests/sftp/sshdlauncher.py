#!/usr/bin/python3
"""Runs OpenSSH's sshd for the tests the way inetd does: it listens on 127.0.0.1 and a free port and
hands every connection to a new `sshd -i` with the test's own configuration.

Usage: sshdlauncher.py --config FILE --log FILE [--sshd /usr/sbin/sshd]

Prints "READY <port>" once it listens. When its standard input closes it stops listening and ends
every sshd it started, so that nothing outlives the test.
"""
import argparse
import os
import select
import socket
import subprocess
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--config", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--sshd", default="/usr/sbin/sshd")
    args = parser.parse_args()

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    sys.stdout.write("READY %d\n" % listener.getsockname()[1])
    sys.stdout.flush()

    children = []
    with open(os.devnull, "wb") as devnull:
        while True:
            ready, _, _ = select.select([listener, sys.stdin], [], [])
            if sys.stdin in ready and not os.read(sys.stdin.fileno(), 4096):
                break
            if listener in ready:
                conn, _ = listener.accept()
                # sshd needs its absolute path; -E sends its log to the test's file.
                children.append(subprocess.Popen([args.sshd, "-i", "-f", args.config, "-E", args.log],
                                                 stdin=conn, stdout=conn, stderr=devnull, close_fds=True))
                conn.close()
            children = [c for c in children if c.poll() is None]
    listener.close()
    for child in children:
        child.terminate()
    for child in children:
        try:
            child.wait(timeout=2)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()


if __name__ == "__main__":
    main()
