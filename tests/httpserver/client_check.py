#!/usr/bin/python3
"""Checks the picture's server with Python's http.client, every endpoint on one kept-alive connection.

  client_check.py --port N --picture FILE --json FILE --metrics FILE --line TEXT [--ca FILE]
                  [--token T] [--user U --password P]

The picture, the status JSON and the Prometheus text are what the server was handed. With --token
or --user the requests carry them (a Bearer header, or Basic) and a request without them must be
refused. Prints one line for each failed check and exits 1 when there was one, 0 otherwise.
"""

import argparse
import base64
import http.client
import ssl
import sys

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL " + what)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--picture", required=True)
    parser.add_argument("--json", required=True)
    parser.add_argument("--metrics", required=True)
    parser.add_argument("--line", required=True)
    parser.add_argument("--ca")
    parser.add_argument("--token")
    parser.add_argument("--user")
    parser.add_argument("--password")
    args = parser.parse_args()
    picture = open(args.picture, "rb").read()
    json_text = open(args.json, "rb").read()
    metrics = open(args.metrics, "rb").read()

    def connect():
        if args.ca:
            context = ssl.create_default_context(cafile=args.ca)
            return http.client.HTTPSConnection("127.0.0.1", args.port, timeout=20, context=context)
        return http.client.HTTPConnection("127.0.0.1", args.port, timeout=20)

    login = {}
    if args.token:
        login["Authorization"] = "Bearer " + args.token
    elif args.user:
        login["Authorization"] = "Basic " + base64.b64encode(
            (args.user + ":" + args.password).encode()).decode()

    connection = connect()

    def request(method, path, headers=None):
        all_headers = dict(login)
        all_headers.update(headers or {})
        connection.request(method, path, headers=all_headers)
        reply = connection.getresponse()
        body = reply.read()
        return reply, body

    # The snapshot, whole, with its validators; HEAD tells the same without the body.
    reply, body = request("GET", "/snapshot.jpg")
    check(reply.status == 200, "GET /snapshot.jpg: status %d" % reply.status)
    check(body == picture, "GET /snapshot.jpg: the body is not the picture handed in (%d bytes)" % len(body))
    check(reply.getheader("Content-Type") == "image/jpeg", "snapshot Content-Type %s" % reply.getheader("Content-Type"))
    check(reply.getheader("Cache-Control") == "no-cache", "snapshot Cache-Control %s" % reply.getheader("Cache-Control"))
    etag = reply.getheader("ETag") or ""
    check(etag.startswith('"') and etag.endswith('"') and len(etag) > 2, "snapshot ETag %r" % etag)
    check(reply.getheader("Last-Modified", "").endswith(" GMT"), "snapshot Last-Modified %s"
          % reply.getheader("Last-Modified"))
    check(reply.getheader("X-Content-Type-Options") == "nosniff", "snapshot without nosniff")

    reply, body = request("HEAD", "/snapshot.jpg")
    check(reply.status == 200 and body == b"", "HEAD /snapshot.jpg: status %d, %d bytes" % (reply.status, len(body)))
    check(reply.getheader("Content-Length") == str(len(picture)), "HEAD Content-Length %s"
          % reply.getheader("Content-Length"))
    check(reply.getheader("ETag") == etag, "HEAD ETag %s" % reply.getheader("ETag"))

    reply, body = request("GET", "/snapshot.jpg", {"If-None-Match": etag})
    check(reply.status == 304 and body == b"", "If-None-Match: status %d, %d bytes" % (reply.status, len(body)))
    check(reply.getheader("ETag") == etag, "304 ETag %s" % reply.getheader("ETag"))
    reply, body = request("GET", "/snapshot.jpg", {"If-None-Match": '"other", W/' + etag})
    check(reply.status == 304, "If-None-Match with a list: status %d" % reply.status)
    reply, body = request("GET", "/snapshot.jpg", {"If-None-Match": '"other"'})
    check(reply.status == 200 and body == picture, "If-None-Match of another tag: status %d" % reply.status)

    # The page, with its policy; the status texts as handed in.
    reply, body = request("GET", "/")
    check(reply.status == 200, "GET /: status %d" % reply.status)
    check(reply.getheader("Content-Type") == "text/html; charset=utf-8", "page Content-Type %s"
          % reply.getheader("Content-Type"))
    policy = reply.getheader("Content-Security-Policy") or ""
    check("default-src 'none'" in policy and "script-src 'sha256-" in policy, "page policy %r" % policy)
    check(reply.getheader("X-Frame-Options") == "DENY", "page X-Frame-Options %s" % reply.getheader("X-Frame-Options"))
    check(args.line.encode() in body, "the page does not show the status line")

    reply, body = request("GET", "/status.json")
    check(reply.status == 200 and body == json_text, "GET /status.json: status %d" % reply.status)
    check(reply.getheader("Content-Type") == "application/json", "status Content-Type %s"
          % reply.getheader("Content-Type"))
    reply, body = request("GET", "/metrics")
    check(reply.status == 200 and body == metrics, "GET /metrics: status %d" % reply.status)
    check((reply.getheader("Content-Type") or "").startswith("text/plain; version=0.0.4"), "metrics Content-Type %s"
          % reply.getheader("Content-Type"))

    # What is not there, and what may not be done.
    for path in ("/nothing", "/snapshot.jpg/", "/Snapshot.jpg", "/index.html", "/../snapshot.jpg"):
        reply, body = request("GET", path)
        check(reply.status == 404, "GET %s: status %d" % (path, reply.status))
    for method in ("POST", "PUT", "DELETE", "OPTIONS", "PATCH"):
        reply, body = request(method, "/snapshot.jpg")
        check(reply.status == 405, "%s /snapshot.jpg: status %d" % (method, reply.status))
        check(reply.getheader("Allow") == "GET, HEAD", "%s Allow %s" % (method, reply.getheader("Allow")))

    # The stream's head alone.
    reply, body = request("HEAD", "/stream.mjpg")
    check(reply.status == 200 and body == b"", "HEAD /stream.mjpg: status %d" % reply.status)
    check((reply.getheader("Content-Type") or "").startswith("multipart/x-mixed-replace;boundary="),
          "stream Content-Type %s" % reply.getheader("Content-Type"))

    # Without the login, when there is one: refused, and told how to log in.
    if login:
        bare = connect()
        bare.request("GET", "/snapshot.jpg")
        reply = bare.getresponse()
        reply.read()
        check(reply.status == 401, "without the login: status %d" % reply.status)
        check(reply.getheader("WWW-Authenticate") is not None, "401 without WWW-Authenticate")
        bare.close()
    connection.close()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
