#!/usr/bin/python3
"""A scripted FTP server for fault tests: it gives exactly the replies, delays and connection
faults a test asks for, and writes down every command line it receives.

Usage: faultftp.py --script FILE --transcript FILE --root DIR [--host 127.0.0.1]

Prints "READY <port>" once it listens and stops when its standard input closes.

The script is JSON:
  {"greeting": [action, ...],
   "commands": {"VERB": [[action, ...], [action, ...]], ...},
   "pasv_address": "10.9.8.7", "data_rcvbuf": 4096,
   "tls_cert": "server.pem", "tls_key": "server.key", "tls_version": "1.2"}
"data_rcvbuf" makes the data connection's receive buffer that small, so that a client's data waits
in its own send queue rather than in this server's. Each command verb maps to a list of responses
used in turn, the last one again and again. Verbs
without an entry get a working default (USER, PASS, TYPE, EPSV, PASV, EPRT, PORT, SIZE, MLST, REST,
RETR, STOR, QUIT). RETR and STOR read and write files in the root folder.

Actions on the control connection:
  {"send": "text"}                 the text (code points 0-255 are bytes); {port}, {h1}..{h4},
                                   {p1}, {p2}, {arg} are filled in
  {"send": "x", "repeat": n}       the text n times, in one piece
  {"send_forever": "text"}         the text over and over until the client goes
  {"send_forever": "x", "every": s} the text once every s seconds until the client goes
  {"send": "x", "drip": s}         the text one byte at a time, s seconds before each byte
  {"sleep": seconds}
  {"close": true}                  close the control connection and end the session
  {"hang": true}                   answer nothing more; wait until the client goes
  {"listen": true}                 open the passive data listener (sets {port}, {p1}, {p2})
  {"start_tls": true}              put the control connection under TLS (the server side, with
                                   the script's tls_cert and tls_key; only TLS tls_version when
                                   the script names one)
Actions on the data connection:
  {"data_open": true}              accept (passive) or connect (active; "from": "127.0.0.2"
                                   connects from that address)
  {"data_send_file": true}         send the file named by the argument; "bytes": n sends only n;
                                   "drip": s sends it one byte at a time, s seconds before each
  {"data_send": "text"}
  {"data_recv": true}              store what arrives until the client closes, under the argument;
                                   "bytes": n stops after n bytes; "rate": n reads at most n bytes
                                   a second; "keep": n keeps only the first n bytes of what came
  {"data_tls": true}               put the data connection under TLS (server side, the same TLS
                                   context as the control connection's); "require_reuse": true
                                   refuses (522, and the rest of the response is skipped) a
                                   handshake that did not resume an earlier TLS session
  {"data_close": true}             close it (FIN; under TLS close_notify first, unless
                                   "ragged": true); {"data_reset": true} resets it (RST) and writes
                                   "DATA reset"
  {"data_hang": true}              neither send nor read; wait until the client closes the
                                   control connection
  {"data_wait_gone": true}         wait until the client closes or resets the data connection

The transcript has one line per event: "C <line>" for a command line, "BAD <line>" for one that
holds a CR, LF or NUL of its own (a command smuggled into another), "STORED <name> <bytes>", and
"DATA <error>" when the client dropped the data connection, "TLS control <version>" and
"TLS data reused=True|False" for handshakes, "DATA close_notify" or "DATA ragged" for how a client
ended a TLS upload, "ERROR <text>", and "END" when a session is over. Bytes outside printable ASCII are
written as \\xNN.
"""
import argparse
import json
import os
import select
import socket
import ssl
import struct
import sys
import threading
import time

DEFAULTS = {
    "USER": [[{"send": "331 Password required\r\n"}]],
    "PASS": [[{"send": "230 Logged in\r\n"}]],
    "TYPE": [[{"send": "200 Type set\r\n"}]],
    "EPSV": [[{"listen": True}, {"send": "229 Entering Extended Passive Mode (|||{port}|)\r\n"}]],
    "PASV": [[{"listen": True}, {"send": "227 Entering Passive Mode ({h1},{h2},{h3},{h4},{p1},{p2}).\r\n"}]],
    "EPRT": [[{"send": "200 EPRT command successful\r\n"}]],
    "PORT": [[{"send": "200 PORT command successful\r\n"}]],
    "REST": [[{"send": "350 Restarting at {arg}\r\n"}]],
    "RETR": [[{"data_open": True}, {"send": "150 Opening data connection\r\n"}, {"data_send_file": True},
              {"data_close": True}, {"send": "226 Transfer complete\r\n"}]],
    "STOR": [[{"data_open": True}, {"send": "150 Opening data connection\r\n"}, {"data_recv": True},
              {"data_close": True}, {"send": "226 Transfer complete\r\n"}]],
    "QUIT": [[{"send": "221 Goodbye\r\n"}, {"close": True}]],
}


def escape(data):
    out = []
    for b in data:
        if 0x20 <= b < 0x7F and b != 0x5C:
            out.append(chr(b))
        else:
            out.append("\\x%02x" % b)
    return "".join(out)


class ClientGone(Exception):
    pass


class SkipResponse(Exception):
    """The rest of the response's actions are not run."""


class Transcript:
    def __init__(self, path):
        self.file = open(path, "a", buffering=1)
        self.lock = threading.Lock()

    def write(self, kind, text):
        with self.lock:
            self.file.write("%s %s\n" % (kind, text) if text else kind + "\n")
            self.file.flush()


class Session:
    def __init__(self, sock, script, transcript, root, host, tls_context):
        self.sock = sock
        self.tls_context = tls_context
        self.script = script
        self.transcript = transcript
        self.root = root
        self.host = host
        self.counts = {}
        self.buffer = b""
        self.listener = None
        self.active_address = None
        self.data = None
        self.fields = {}

    # --- control connection

    def send(self, data):
        try:
            self.sock.sendall(data)
        except OSError:
            raise ClientGone()

    def read_line(self):
        while b"\r\n" not in self.buffer:
            try:
                chunk = self.sock.recv(65536)
            except ConnectionError:  # a client that gave up on an answer may reset the connection
                raise ClientGone()
            if not chunk:
                raise ClientGone()
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        if b"\n" in line or b"\r" in line or b"\0" in line:
            self.transcript.write("BAD", escape(line))
        else:
            self.transcript.write("C", escape(line))
        return line

    def drip(self, send, data, seconds):
        for i in range(len(data)):
            self.sleep_unless_gone(seconds)
            send(data[i:i + 1])

    def sleep_unless_gone(self, seconds):
        """Sleeps; ends the session at once when the client closes the control connection."""
        end = time.monotonic() + seconds
        if not isinstance(self.sock, ssl.SSLSocket):
            ready, _, _ = select.select([self.sock], [], [], seconds)
            try:
                if ready and not self.sock.recv(1, socket.MSG_PEEK):
                    raise ClientGone()
            except OSError:
                raise ClientGone()
        time.sleep(max(0.0, end - time.monotonic()))

    def wait_client_gone(self):
        while True:
            ready, _, _ = select.select([self.sock], [], [], 1.0)
            if ready:
                try:
                    if not self.sock.recv(65536):
                        raise ClientGone()
                except OSError:
                    raise ClientGone()

    # --- data connection

    def open_data(self, source=None):
        if self.listener is not None:
            self.listener.settimeout(20)
            self.data, _ = self.listener.accept()
            self.listener.close()
            self.listener = None
        elif self.active_address is not None:
            family = socket.AF_INET6 if ":" in self.active_address[0] else socket.AF_INET
            self.data = socket.socket(family, socket.SOCK_STREAM)
            self.limit_receive_buffer(self.data)
            self.data.settimeout(20)
            if source:
                self.data.bind((source, 0))
            self.data.connect(self.active_address)
        else:
            raise RuntimeError("no data connection was set up")
        self.data.settimeout(60)

    def close_data(self, reset=False, ragged=True):
        if self.data is None:
            return
        if isinstance(self.data, ssl.SSLSocket) and not reset and not ragged:
            # close_notify, without waiting for the client's.
            self.data.settimeout(0)
            try:
                self.data.unwrap()
            except (ssl.SSLError, OSError):
                pass
        if reset:
            self.data.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.data.close()
        self.data = None

    def listen(self):
        family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.limit_receive_buffer(self.listener)
        self.listener.bind((self.host, 0))
        self.listener.listen(1)
        port = self.listener.getsockname()[1]
        address = self.script.get("pasv_address", self.host if family == socket.AF_INET else "127.0.0.1")
        h = address.split(".")
        self.fields.update({"port": str(port), "p1": str(port >> 8), "p2": str(port & 0xFF),
                            "h1": h[0], "h2": h[1], "h3": h[2], "h4": h[3]})

    def limit_receive_buffer(self, sock):
        if "data_rcvbuf" in self.script:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.script["data_rcvbuf"])

    def path(self, name):
        return os.path.join(self.root, os.path.basename(name))

    # --- actions

    def fill(self, text):
        for key, value in self.fields.items():
            text = text.replace("{%s}" % key, value)
        return text.encode("latin-1")

    def run(self, actions, arg):
        self.fields["arg"] = arg
        for action in actions:
            try:
                self.act(action, arg)
            except SkipResponse:
                return
            except (ConnectionError, socket.timeout, ssl.SSLError) as e:
                if not any(key.startswith("data_") for key in action):
                    raise ClientGone()
                # The client dropped the data connection: the script goes on (to its final reply).
                self.transcript.write("DATA", escape(repr(e).encode("latin-1", "replace")))
                self.close_data()

    def act(self, action, arg):
        if self.data is None and any(key.startswith("data_") and key != "data_open" for key in action):
            return  # the data connection is gone already
        if "send" in action:
            data = self.fill(action["send"]) * action.get("repeat", 1)
            if "drip" in action:
                self.drip(self.send, data, action["drip"])
            else:
                self.send(data)
        elif "send_forever" in action:
            if "every" in action:
                data = self.fill(action["send_forever"])
                while True:
                    self.send(data)
                    self.sleep_unless_gone(action["every"])
            data = self.fill(action["send_forever"]) * 1024
            while True:
                self.send(data)
        elif "sleep" in action:
            time.sleep(action["sleep"])
        elif action.get("close"):
            raise ClientGone()
        elif action.get("hang"):
            self.wait_client_gone()
        elif action.get("listen"):
            self.listen()
        elif action.get("start_tls"):
            self.sock = self.tls_context.wrap_socket(self.sock, server_side=True)
            self.transcript.write("TLS", "control " + self.sock.version())
        elif action.get("data_tls"):
            self.data = self.tls_context.wrap_socket(self.data, server_side=True, suppress_ragged_eofs=False)
            reused = self.data.session_reused
            self.transcript.write("TLS", "data reused=%s" % reused)
            if action.get("require_reuse") and not reused:
                self.send(b"522 SSL connection failed: session reuse required\r\n")
                self.close_data()
                raise SkipResponse()
        elif action.get("data_open"):
            self.open_data(action.get("from"))
        elif action.get("data_send_file"):
            with open(self.path(arg), "rb") as f:
                content = f.read()
            if "bytes" in action:
                content = content[:action["bytes"]]
            if "drip" in action:
                self.drip(self.data.sendall, content, action["drip"])
            else:
                self.data.sendall(content)
        elif "data_send" in action:
            self.data.sendall(self.fill(action["data_send"]))
        elif action.get("data_recv"):
            limit = action.get("bytes")
            rate = action.get("rate")
            received = b""
            while limit is None or len(received) < limit:
                size = 65536 if limit is None else min(65536, limit - len(received))
                if rate is not None:
                    size = min(size, rate)
                    self.sleep_unless_gone(1.0)
                try:
                    chunk = self.data.recv(size)
                except ssl.SSLError as e:
                    if not isinstance(e, ssl.SSLEOFError) and e.reason != "UNEXPECTED_EOF_WHILE_READING":
                        raise
                    self.transcript.write("DATA", "ragged")
                    break
                if not chunk:
                    if isinstance(self.data, ssl.SSLSocket):
                        self.transcript.write("DATA", "close_notify")
                    break
                received += chunk
            if "keep" in action:
                received = received[:action["keep"]]
            with open(self.path(arg), "wb") as f:
                f.write(received)
            self.transcript.write("STORED", "%s %d" % (os.path.basename(arg), len(received)))
        elif action.get("data_close"):
            self.close_data(ragged=action.get("ragged", False))
        elif action.get("data_reset"):
            self.close_data(reset=True)
            self.transcript.write("DATA", "reset")
        elif action.get("data_hang"):
            self.wait_client_gone()
        elif action.get("data_wait_gone"):
            try:
                while self.data.recv(65536):
                    pass
            except (ssl.SSLError, OSError):
                pass
            self.close_data()

    def response_for(self, verb):
        responses = self.script.get("commands", {}).get(verb) or DEFAULTS.get(verb)
        if responses is None:
            return [{"send": "502 Command not implemented\r\n"}]
        n = self.counts.get(verb, 0)
        self.counts[verb] = n + 1
        return responses[min(n, len(responses) - 1)]

    def default_side_effects(self, verb, arg):
        if verb == "EPRT":
            parts = arg.split(arg[:1]) if arg else []
            if len(parts) >= 4:
                self.active_address = (parts[2], int(parts[3]))
        elif verb == "PORT":
            numbers = arg.split(",")
            if len(numbers) == 6:
                self.active_address = (".".join(numbers[:4]), int(numbers[4]) * 256 + int(numbers[5]))
        elif verb == "SIZE" and "SIZE" not in self.script.get("commands", {}):
            path = self.path(arg)
            return [{"send": "213 %d\r\n" % os.path.getsize(path)}] if os.path.isfile(path) else \
                [{"send": "550 No such file\r\n"}]
        elif verb == "MLST" and "MLST" not in self.script.get("commands", {}):
            path = self.path(arg)
            if not os.path.isfile(path):
                return [{"send": "550 No such file\r\n"}]
            return [{"send": "250-Listing %s\r\n type=file;size=%d; %s\r\n250 End\r\n" %
                     (arg, os.path.getsize(path), arg)}]
        return None

    def serve(self):
        try:
            self.run(self.script.get("greeting", [{"send": "220 Fault server ready\r\n"}]), "")
            while True:
                line = self.read_line().decode("latin-1")
                verb, _, arg = line.partition(" ")
                verb = verb.upper()
                actions = self.default_side_effects(verb, arg) or self.response_for(verb)
                self.run(actions, arg)
        except ClientGone:
            pass
        except Exception as e:  # the test reads it in the transcript
            self.transcript.write("ERROR", escape(repr(e).encode("latin-1", "replace")))
        finally:
            self.close_data()
            if self.listener is not None:
                self.listener.close()
            try:
                self.sock.close()
            except OSError:
                pass
            self.transcript.write("END", "")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--transcript", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    args = parser.parse_args()
    with open(args.script) as f:
        script = json.load(f)
    transcript = Transcript(args.transcript)
    tls_context = None
    if script.get("tls_cert"):
        tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls_context.load_cert_chain(script["tls_cert"], script.get("tls_key"))
        # A TLS stream that just ends must be told from one ended with close_notify.
        tls_context.options &= ~getattr(ssl, "OP_IGNORE_UNEXPECTED_EOF", 0)
        version = {"1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}.get(script.get("tls_version"))
        if version:
            tls_context.minimum_version = version
            tls_context.maximum_version = version

    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    server = socket.socket(family, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((args.host, 0))
    server.listen(8)
    sys.stdout.write("READY %d\n" % server.getsockname()[1])
    sys.stdout.flush()

    def watch_stdin():
        while sys.stdin.buffer.read(4096):
            pass
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    while True:
        sock, _ = server.accept()
        session = Session(sock, script, transcript, args.root, args.host, tls_context)
        threading.Thread(target=session.serve, daemon=True).start()


if __name__ == "__main__":
    main()
