#!/usr/bin/python3
"""A scripted SSH/SFTP server for the fault tests (paramiko): password logins, files in a root folder,
and the faults a test asks for; it writes down every request it gets.

Usage: faultsftp.py --script FILE --transcript FILE --root DIR --host-key FILE

Prints "READY <port>" once it listens on 127.0.0.1 and a free port, and stops when its standard
input closes.

The script is JSON, every entry optional:
  {"user": "corvisk", "password": "s3cret",
   "banner": "hang",                  accept the connection and say nothing, not even the SSH banner
   "banner_delay": seconds,           wait that long before the SSH banner
   "auth": "hang",                    never answer the password check
   "echo_password": true,             a hostile server: every refusal quotes the password it got
   "keyboard": [["Password: ", false], ...],  take the password by keyboard-interactive only, with
                                      these prompts (text, echo); the answer to the first must be
                                      the password, every other answer "42"
   "write": {"after": n, "fault": F}, once more than n bytes were written to files: F is "reset"
                                      (the connection is reset), "hang" (nothing more is said) or
                                      "hang_talking" (no answer, but an SSH ignore message every
                                      0.2 s, so the connection is never silent)
   "open": {"status": code, "message": "text"}   refuse every open
   "rename": {"fault": "refuse", "status": code, "message": "text"} or {"fault": "hang"},
                                      for the plain rename and posix-rename@openssh.com alike
   "write_delay": seconds,            each write waits that long before it is stored: a slow server
   "drop_writes": true,               a broken server: every write is answered OK and not stored
   "posix_rename": true,              offer posix-rename@openssh.com (paramiko does not by itself)
   "rename_replaces": false}          whether a plain rename may replace an existing file (false, as
                                      OpenSSH's SFTP version 3 rename: it refuses)

The transcript has one line per event: "CONNECTED", "AUTH <user> ok|denied", "OPEN <path>",
"WRITE <path> <offset> <length>", "CLOSE <path>", "RENAME <from> <to>", "POSIX_RENAME <from> <to>",
"REMOVE <path>", "FAULT <what>" when a scripted fault strikes, and "END" when a connection is over.
"""
import argparse
import json
import logging
import os
import socket
import struct
import sys
import threading
import time

import paramiko
from paramiko import sftp
from paramiko.message import Message

STOP = threading.Event()


class Transcript:
    def __init__(self, path):
        self._file = open(path, "a", buffering=1)
        self._lock = threading.Lock()

    def add(self, line):
        with self._lock:
            self._file.write(line + "\n")


class Server(paramiko.ServerInterface):
    def __init__(self, script, transcript, transport, root):
        self.script = script
        self.log = transcript.add
        self.transport = transport
        self.root = root
        self.password_seen = ""
        self.written = 0
        self.status_text = None  # the text of the next status reply, when a fault sets one

    def get_allowed_auths(self, username):
        return "keyboard-interactive" if "keyboard" in self.script else "password"

    def check_auth_interactive(self, username, submethods):
        self.interactive_user = username
        query = paramiko.server.InteractiveQuery()
        for text, echo in self.script["keyboard"]:
            query.add_prompt(text, echo)
        return query

    def check_auth_interactive_response(self, responses):
        expected = [self.script.get("password", "s3cret")] + ["42"] * (len(self.script["keyboard"]) - 1)
        ok = self.interactive_user == self.script.get("user", "corvisk") and list(responses) == expected
        self.log("AUTH %s %s %d answers" % (self.interactive_user, "ok" if ok else "denied", len(responses)))
        return paramiko.AUTH_SUCCESSFUL if ok else paramiko.AUTH_FAILED

    def check_auth_password(self, username, password):
        if self.script.get("auth") == "hang":
            self.log("FAULT auth hang")
            STOP.wait()
            return paramiko.AUTH_FAILED
        self.password_seen = password
        if "keyboard" in self.script:  # paramiko asks here whatever the offered methods are
            self.log("AUTH %s password not offered" % username)
            return paramiko.AUTH_FAILED
        ok = username == self.script.get("user", "corvisk") and password == self.script.get("password", "s3cret")
        self.log("AUTH %s %s" % (username, "ok" if ok else "denied"))
        return paramiko.AUTH_SUCCESSFUL if ok else paramiko.AUTH_FAILED

    def check_channel_request(self, kind, chanid):
        if kind == "session":
            return paramiko.OPEN_SUCCEEDED
        return paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED

    def refusal(self, text):
        if self.script.get("echo_password"):
            text += " (you sent the password %s)" % self.password_seen
        self.status_text = text


class FaultSFTPServer(paramiko.SFTPServer):
    # paramiko keeps the Interface as self.server; ours is behind it.
    @property
    def ours(self):
        return self.server.server

    def _send_server_version(self):
        if not self.ours.script.get("posix_rename"):
            return super()._send_server_version()
        t, data = self._read_packet()
        version = struct.unpack(">I", data[:4])[0]
        msg = Message()
        msg.add_int(3)
        msg.add("posix-rename@openssh.com", "1")
        self._send_packet(sftp.CMD_VERSION, msg)
        return version

    def _send_status(self, request_number, code, desc=None):
        if code != paramiko.SFTP_OK and self.ours.status_text is not None:
            desc = self.ours.status_text
            self.ours.status_text = None
        super()._send_status(request_number, code, desc)


class Handle(paramiko.SFTPHandle):
    def __init__(self, server, path, file):
        super().__init__()
        self.server = server
        self.path = path
        self.writefile = file

    def write(self, offset, data):
        server = self.server
        server.log("WRITE %s %d %d" % (self.path, offset, len(data)))
        fault = server.script.get("write")
        if fault and server.written + len(data) > fault.get("after", 0):
            strike(server, "write " + fault["fault"])
        server.written += len(data)
        if STOP.wait(server.script.get("write_delay", 0)):
            return paramiko.SFTP_FAILURE
        if server.script.get("drop_writes"):
            return paramiko.SFTP_OK
        return super().write(offset, data)

    def close(self):
        self.server.log("CLOSE %s" % self.path)
        super().close()


def strike(server, what):
    """Carries out a scripted fault: reset the connection, or stop answering."""
    server.log("FAULT " + what)
    if what.endswith("reset"):
        sock = server.transport.sock
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()
        STOP.wait()
    elif what.endswith("hang_talking"):
        while not STOP.wait(0.2):
            server.transport.send_ignore()
    else:
        STOP.wait()


class Interface(paramiko.SFTPServerInterface):
    def __init__(self, server, *args, **kwargs):
        super().__init__(server, *args, **kwargs)
        self.server = server

    def _real(self, path):
        return os.path.join(self.server.root, os.path.normpath("/" + path).lstrip("/"))

    def open(self, path, flags, attr):
        server = self.server
        server.log("OPEN %s" % path)
        refuse = server.script.get("open")
        if refuse:
            server.refusal(refuse.get("message", "refused"))
            return refuse.get("status", paramiko.SFTP_PERMISSION_DENIED)
        mode = os.O_WRONLY | os.O_CREAT | (os.O_TRUNC if flags & os.O_TRUNC else 0)
        try:
            fd = os.open(self._real(path), mode, 0o644)
        except OSError as e:
            server.refusal(e.strerror)
            return paramiko.SFTPServer.convert_errno(e.errno)
        return Handle(server, path, os.fdopen(fd, "wb"))

    def _rename(self, kind, oldpath, newpath, replace):
        server = self.server
        server.log("%s %s %s" % (kind, oldpath, newpath))
        fault = server.script.get("rename")
        if fault and fault.get("fault") == "hang":
            strike(server, "rename hang")
        if fault and fault.get("fault") == "refuse":
            server.log("FAULT rename refuse")
            server.refusal(fault.get("message", "rename refused"))
            return fault.get("status", paramiko.SFTP_PERMISSION_DENIED)
        if not replace and os.path.exists(self._real(newpath)):
            server.refusal("the target exists")
            return paramiko.SFTP_FAILURE
        try:
            os.replace(self._real(oldpath), self._real(newpath))
        except OSError as e:
            server.refusal(e.strerror)
            return paramiko.SFTPServer.convert_errno(e.errno)
        return paramiko.SFTP_OK

    def rename(self, oldpath, newpath):
        return self._rename("RENAME", oldpath, newpath, self.server.script.get("rename_replaces", False))

    def posix_rename(self, oldpath, newpath):
        return self._rename("POSIX_RENAME", oldpath, newpath, True)

    def remove(self, path):
        self.server.log("REMOVE %s" % path)
        try:
            os.remove(self._real(path))
        except OSError as e:
            self.server.refusal(e.strerror)
            return paramiko.SFTPServer.convert_errno(e.errno)
        return paramiko.SFTP_OK

    def stat(self, path):
        try:
            return paramiko.SFTPAttributes.from_stat(os.stat(self._real(path)))
        except OSError as e:
            return paramiko.SFTPServer.convert_errno(e.errno)

    lstat = stat


def serve(conn, script, transcript, root, host_key):
    transcript.add("CONNECTED")
    try:
        if script.get("banner") == "hang":
            transcript.add("FAULT banner hang")
            STOP.wait()
            return
        if STOP.wait(script.get("banner_delay", 0)):
            return
        transport = paramiko.Transport(conn)
        transport.add_server_key(host_key)
        server = Server(script, transcript, transport, root)
        transport.set_subsystem_handler("sftp", FaultSFTPServer, Interface)
        transport.start_server(server=server)
        while transport.is_active() and not STOP.is_set():
            time.sleep(0.05)
    except Exception as e:  # a client that went away in the middle of the handshake
        transcript.add("ERROR %s" % e)
    finally:
        transcript.add("END")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--transcript", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--host-key", required=True)
    args = parser.parse_args()
    with open(args.script) as f:
        script = json.load(f)
    # paramiko's own complaints (a reset connection) are not the test's output.
    logging.basicConfig(stream=open(os.devnull, "w"), level=logging.CRITICAL)
    host_key = paramiko.Ed25519Key(filename=args.host_key)
    transcript = Transcript(args.transcript)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    sys.stdout.write("READY %d\n" % listener.getsockname()[1])
    sys.stdout.flush()

    def watch_stdin():
        while sys.stdin.buffer.read(4096):
            pass
        STOP.set()
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, script, transcript, args.root, host_key), daemon=True).start()


if __name__ == "__main__":
    main()
