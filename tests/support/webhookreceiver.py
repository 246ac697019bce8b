#!/usr/bin/python3
"""A webhook receiver for the tests: an HTTP (or HTTPS) server on 127.0.0.1 and a free port that
records every request and answers as the test says.

Usage: webhookreceiver.py --dir DIR [--tls-cert FILE --tls-key FILE]

Each request is recorded in DIR/requests/NNNN/ (numbered from 0001, the folder renamed into place
when complete): the files "method", "path" (as the client sent it), "headers" (the header lines
as received, each ended by CRLF), "body" (decoded from chunks where the client sent them),
"body-read" ("yes", or "no" when the answer stalled before the body), and for a
multipart/form-data body one folder parts/K/ per part (from 1) with "name", "filename" (only when
the part has one), "type" and "bytes". The parts are parsed by Python's email package, not by
anything of the program's.

The answers are in DIR/answers, one line each, taken in order, the last one again for every
further request; a changed file starts from its first line again:
  STATUS MODE SECONDS CONTENT-TYPE-HEX BODY-HEX
MODE is "answer" (at once), "after-body" (read the body, wait SECONDS, answer), "before-body"
(read no body and send no 100 Continue, wait SECONDS, close) or "drop" (read the body, close
without an answer). "-" is an empty hex value. Without the file: 200, "ok".

Prints "READY <port>" once it listens, and ends when its standard input closes.
"""
import argparse
import email.parser
import email.policy
import http.server
import os
import ssl
import threading
import time

import serverprocess

DEFAULT_ANSWER = (200, "answer", 0.0, b"text/plain", b"ok")
MAX_BODY = 256 * 1024 * 1024


class Answers:
    """The test's answers, read again for every request."""

    def __init__(self, path):
        self.path = path
        self.text = None
        self.index = 0
        self.lock = threading.Lock()

    def next(self):
        with self.lock:
            try:
                with open(self.path) as f:
                    text = f.read()
            except OSError:
                text = ""
            if text != self.text:
                self.text = text
                self.index = 0
            lines = [line.split() for line in text.splitlines() if line.strip()]
            if not lines:
                return DEFAULT_ANSWER
            fields = lines[min(self.index, len(lines) - 1)]
            self.index += 1
            unhex = lambda value: b"" if value == "-" else bytes.fromhex(value)
            return int(fields[0]), fields[1], float(fields[2]), unhex(fields[3]), unhex(fields[4])


class Recorder:
    def __init__(self, folder):
        self.folder = os.path.join(folder, "requests")
        os.makedirs(self.folder, exist_ok=True)
        self.count = 0
        self.lock = threading.Lock()

    def record(self, method, path, header_lines, body, body_read):
        with self.lock:
            self.count += 1
            name = "%04d" % self.count
        partial = os.path.join(self.folder, name + ".partial")
        os.makedirs(partial)

        def write(relative, data):
            target = os.path.join(partial, relative)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as f:
                f.write(data if isinstance(data, bytes) else data.encode("utf-8", "surrogateescape"))

        write("method", method)
        write("path", path)
        write("headers", header_lines)
        write("body", body)
        write("body-read", "yes" if body_read else "no")
        content_type = ""
        for line in header_lines.decode("latin-1").split("\r\n"):
            if line.lower().startswith("content-type:"):
                content_type = line.split(":", 1)[1].strip()
        if body_read and content_type.lower().startswith("multipart/form-data"):
            message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
                b"Content-Type: " + content_type.encode("latin-1") + b"\r\n\r\n" + body)
            for index, part in enumerate(message.iter_parts() if message.is_multipart() else [], start=1):
                write("parts/%d/name" % index, part.get_param("name", "", header="content-disposition"))
                filename = part.get_filename()
                if filename is not None:
                    write("parts/%d/filename" % index, filename)
                write("parts/%d/type" % index, part.get_content_type() if part.get("content-type") else "")
                write("parts/%d/bytes" % index, part.get_payload(decode=True) or b"")
        os.rename(partial, os.path.join(self.folder, name))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 120  # a client that stops sending is given up after this

    def setup(self):
        super().setup()
        if isinstance(self.request, ssl.SSLSocket):
            self.request.do_handshake()

    def log_message(self, format, *args):
        pass

    def handle_expect_100(self):
        self.answer = self.server.answers.next()
        if self.answer[1] == "before-body":
            return True  # no 100 Continue: the client waits, or sends anyway, into a server that reads nothing
        return super().handle_expect_100()

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass  # trailers
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(min(length, MAX_BODY))

    def handle_any(self):
        answer = getattr(self, "answer", None) or self.server.answers.next()
        self.answer = None
        status, mode, seconds, content_type, body = answer
        header_lines = "".join("%s: %s\r\n" % (name, value) for name, value in self.headers.items())
        header_lines = header_lines.encode("latin-1", "replace")
        if mode == "before-body":
            self.server.recorder.record(self.command, self.path, header_lines, b"", False)
            time.sleep(seconds)
            self.close_connection = True
            return
        request_body = self.read_body()
        self.server.recorder.record(self.command, self.path, header_lines, request_body, True)
        if mode == "drop":
            self.close_connection = True
            return
        if mode == "after-body":
            time.sleep(seconds)
        self.send_response(status)
        self.send_header("Content-Type", content_type.decode("latin-1") or "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = do_PATCH = do_MOVE = handle_any


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    tls = None

    def get_request(self):
        sock, address = super().get_request()
        if self.tls:
            # The handshake happens in the request's thread, so that a slow client stalls only itself.
            sock = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, address

    def handle_error(self, request, client_address):
        pass  # a client that went away, or refused the certificate


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--tls-cert", default="")
    parser.add_argument("--tls-key", default="")
    args = parser.parse_args()
    folder = os.path.abspath(args.dir)

    server = Server(("127.0.0.1", 0), Handler)
    server.answers = Answers(os.path.join(folder, "answers"))
    server.recorder = Recorder(folder)
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key or None)
        server.tls = context
    serverprocess.exit_when_input_closes()
    serverprocess.announce_ready(server.server_address[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
