#!/usr/bin/python3
"""A real WebDAV server for the tests: nginx with its dav module on 127.0.0.1.

Usage: webdavserver.py --dir DIR [--user U --password P] [--create-folders]
                       [--tls-cert FILE --tls-key FILE]

Serves DIR/files; PUT, DELETE, MKCOL, COPY and MOVE (with Overwrite), optionally behind Basic
authentication, optionally over TLS. Configuration, logs, pid file and nginx's temporary folders
are in DIR (nginx's error log is named on its command line, so that not even its start touches
/var/log/nginx). Without --create-folders a PUT into a missing folder fails (nginx answers 500);
with it, nginx makes the folders.

The listening socket is bound here to port 0 and handed to nginx, which takes inherited sockets
(as in its binary upgrade) from the NGINX environment variable: no port is chosen beforehand, so
no other process can take it in between. (nginx's single-process mode crashes on an inherited
socket, so a master runs with one worker.) Prints "READY <port>" once nginx answers.

nginx's master and worker are a process group of their own, ended when this process's standard
input closes (the test has ended) or on SIGTERM, SIGINT or SIGHUP. The master has SIGTERM as its
parent-death signal: should this process be killed, the master ends its worker and itself.

The access log (DIR/logs/access.log) has one line per request:
  METHOD STATUS "USER" "URI" "DESTINATION" "OVERWRITE" REQUEST_LENGTH
with "-" for a value the request did not have; nginx writes a quote in a value as \\x22.
"""
import argparse
import base64
import grp
import hashlib
import http.client
import os
import pwd
import signal
import socket
import ssl
import subprocess
import time

import serverprocess

NGINX = "/usr/sbin/nginx"
READY_PATH = "/.corvisk-ready"


def config(args, folder, port):
    tls = "ssl" if args.tls_cert else ""
    lines = [
        "daemon off;",
        "master_process on;",
        "worker_processes 1;",
        "pid %s/run/nginx.pid;" % folder,
        "error_log %s/logs/error.log notice;" % folder,
        "events { worker_connections 256; }",
        "http {",
        "  default_type application/octet-stream;",
        "  log_format dav '$request_method $status \"$remote_user\" \"$request_uri\" \"$http_destination\" "
        "\"$http_overwrite\" $request_length';",
        "  access_log %s/logs/access.log dav;" % folder,
    ]
    for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"):
        lines.append("  %s_temp_path %s/tmp/%s;" % (kind, folder, kind))
    if os.geteuid() == 0:
        # The worker would switch to www-data and could not write the test's folder.
        lines.insert(0, "user %s %s;" % (pwd.getpwuid(os.geteuid()).pw_name, grp.getgrgid(os.getegid()).gr_name))
    lines += [
        "  client_max_body_size 0;",
        "  server {",
        "    listen 127.0.0.1:%d %s;" % (port, tls),
        "    server_name localhost;",
        "    root %s/files;" % folder,
    ]
    if args.tls_cert:
        lines += ["    ssl_certificate %s;" % args.tls_cert, "    ssl_certificate_key %s;" % args.tls_key]
    lines += [
        "    location = %s { access_log off; return 204; }" % READY_PATH,
        "    location / {",
        "      dav_methods PUT DELETE MKCOL COPY MOVE;",
        "      dav_access user:rw group:r all:r;",
        "      create_full_put_path %s;" % ("on" if args.create_folders else "off"),
    ]
    if args.user:
        lines += ["      auth_basic \"corvisk\";", "      auth_basic_user_file %s/htpasswd;" % folder]
    lines += ["    }", "  }", "}"]
    return "\n".join(lines) + "\n"


def answers(port, tls):
    try:
        if tls:
            context = ssl.create_default_context()
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            connection = http.client.HTTPSConnection("127.0.0.1", port, timeout=5, context=context)
        else:
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        connection.request("GET", READY_PATH)
        return connection.getresponse().status == 204
    except OSError:
        return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--user", default="")
    parser.add_argument("--password", default="")
    parser.add_argument("--create-folders", action="store_true")
    parser.add_argument("--tls-cert", default="")
    parser.add_argument("--tls-key", default="")
    args = parser.parse_args()
    folder = os.path.abspath(args.dir)
    for sub in ("files", "logs", "run", "tmp"):
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
    with open(os.path.join(folder, "run", "launcher.pid"), "w") as f:
        f.write("%d\n" % os.getpid())
    if args.user:
        # Salted SHA-1, which nginx reads: a plain password would end at its first ':'.
        salt = os.urandom(8)
        digest = hashlib.sha1(args.password.encode() + salt).digest()
        with open(os.path.join(folder, "htpasswd"), "w") as f:
            f.write("%s:{SSHA}%s\n" % (args.user, base64.b64encode(digest + salt).decode()))

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(128)
    port = listener.getsockname()[1]
    with open(os.path.join(folder, "nginx.conf"), "w") as f:
        f.write(config(args, folder, port))

    parent = os.getpid()
    # The worker, orphaned when its master is killed, comes to this process to be reaped.
    serverprocess.become_subreaper()

    env = dict(os.environ, NGINX="%d;" % listener.fileno())
    with open(os.path.join(folder, "logs", "nginx.out"), "ab") as out:
        nginx = subprocess.Popen([NGINX, "-p", folder, "-c", os.path.join(folder, "nginx.conf"),
                                  "-e", os.path.join(folder, "logs", "error.log")],
                                 stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, env=env,
                                 pass_fds=(listener.fileno(),),
                                 preexec_fn=lambda: serverprocess.child_setup(parent, signal.SIGTERM, 0))
    # Only nginx holds the socket now: should it end, connections are refused rather than left waiting.
    listener.close()

    def end(status):
        try:
            os.killpg(nginx.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        nginx.wait()
        serverprocess.reap_children()
        os._exit(status)

    serverprocess.on_end_signals(end)

    deadline = time.monotonic() + 20
    while not answers(port, bool(args.tls_cert)):
        if nginx.poll() is not None or time.monotonic() > deadline:
            try:
                with open(os.path.join(folder, "logs", "error.log"), errors="replace") as f:
                    why = " | ".join(f.read().splitlines()[-5:])
            except OSError:
                why = "no error log"
            serverprocess.announce_failure("nginx did not answer: " + why)
            end(1)
        time.sleep(0.002)
    serverprocess.announce_ready(port)
    serverprocess.wait_until_input_closes(lambda: nginx.poll() is None)
    end(0)


if __name__ == "__main__":
    main()
