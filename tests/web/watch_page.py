#!/usr/bin/python3
"""Opens a page in headless Chromium, lets it run for a while, and prints what it recorded.

Chromium is driven through its DevTools protocol over a pipe (--remote-debugging-pipe: JSON messages
separated by NUL bytes on descriptors 3 and 4), so no debugging port is opened at all. The browser may
reach 127.0.0.1 only. Output, one item a line:

  REPLACED <reloads before>                                              with --replace, when it was done
  ATTEMPT <ok 0|1> <naturalWidth> <naturalHeight> <bytes> <error text>   one per reload of the page
  STATS <attempts> <good> <bad>                                           the page's own counts
  VISIBLE <naturalWidth> <naturalHeight> <shown width> <shown height> <viewport width> <viewport height>
  SCREENSHOT <path>

Exit status 0 when the page was watched, 1 with the reason on standard error otherwise. Chromium and
everything it started are ended on every way out, this script being killed included.
"""

import argparse
import base64
import ctypes
import fcntl
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

VIEWPORT = (1280, 800)


class CdpError(Exception):
    pass


class Browser:
    """A headless Chromium with a DevTools connection over a pipe."""

    def __init__(self, chromium, profile_dir):
        to_browser_r, self._to_browser = os.pipe()
        self._from_browser, from_browser_w = os.pipe()
        args = [
            chromium, "--headless", "--remote-debugging-pipe", "--user-data-dir=" + profile_dir,
            "--no-first-run", "--no-default-browser-check", "--disable-gpu", "--disable-dev-shm-usage",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--disable-quic", "--disable-extensions", "--disable-default-apps", "--disable-domain-reliability",
            "--disable-client-side-phishing-detection", "--disable-breakpad", "--metrics-recording-only",
            "--no-proxy-server", "--password-store=basic", "--use-mock-keychain",
            # Every host name but 127.0.0.1 fails to resolve: nothing leaves the machine.
            "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
            "--window-size=%d,%d" % VIEWPORT, "about:blank",
        ]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")  # the sandbox refuses to run as root

        def child_setup():
            # Descriptors 3 and 4 are the protocol's; copied high first so that neither overwrites the other.
            r = fcntl.fcntl(to_browser_r, fcntl.F_DUPFD, 10)
            w = fcntl.fcntl(from_browser_w, fcntl.F_DUPFD, 10)
            os.dup2(r, 3)
            os.dup2(w, 4)
            # The browser goes when this script goes, however it ends.
            ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG

        home = os.path.join(profile_dir, "home")
        os.makedirs(home, exist_ok=True)
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"))
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=open(os.path.join(profile_dir, "chromium.log"), "wb"),
                                        env=env, close_fds=False, preexec_fn=child_setup, start_new_session=True)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self._buffer = b""
        self._next_id = 0
        self._events = []

    def send(self, method, params=None, session=None, timeout=30):
        """Sends one command and waits for its answer; events that come meanwhile are kept."""
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self._to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            reply = self._receive(deadline)
            if reply is None:
                raise CdpError("no answer to %s within %d s" % (method, timeout))
            if reply.get("id") == self._next_id:
                if "error" in reply:
                    raise CdpError("%s: %s" % (method, reply["error"].get("message")))
                return reply.get("result", {})
            if "method" in reply:
                self._events.append(reply)

    def _receive(self, deadline):
        while b"\0" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self._from_browser], [], [], left)[0]:
                return None
            chunk = os.read(self._from_browser, 1 << 20)
            if not chunk:
                raise CdpError("Chromium closed the connection (exit status %s)" % self.process.poll())
            self._buffer += chunk
        message, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(message)

    def close(self):
        if self.process.poll() is None:
            try:
                self.send("Browser.close", timeout=5)
                self.process.wait(timeout=5)
            except (CdpError, OSError, subprocess.TimeoutExpired):
                pass
        # The browser's helpers (renderer, GPU, zygote) are in its process group.
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()
        os.close(self._to_browser)
        os.close(self._from_browser)


def evaluate(browser, session, expression):
    result = browser.send("Runtime.evaluate", {"expression": expression, "returnByValue": True}, session)
    if "exceptionDetails" in result:
        raise CdpError("page script failed: %s" % result["exceptionDetails"].get("text"))
    return result["result"].get("value")


def wait_for_picture(browser, session, seconds):
    """Waits until the page has shown a picture; returns the number of reloads it made until then."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        stats = evaluate(browser, session, "window.corviskStats || null")
        if stats and stats["good"] > 0:
            return stats["attempts"]
        time.sleep(0.05)
    raise CdpError("the page showed no picture within %d s" % seconds)


def watch(browser, url, seconds, screenshot, replace):
    target = browser.send("Target.createTarget", {"url": "about:blank"})["targetId"]
    session = browser.send("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
    browser.send("Page.enable", session=session)
    browser.send("Runtime.enable", session=session)
    browser.send("Emulation.setDeviceMetricsOverride",
                 {"width": VIEWPORT[0], "height": VIEWPORT[1], "deviceScaleFactor": 1, "mobile": False}, session)
    navigation = browser.send("Page.navigate", {"url": url}, session)
    if navigation.get("errorText"):
        raise CdpError("cannot open %s: %s" % (url, navigation["errorText"]))

    if replace:
        before = wait_for_picture(browser, session, 30)
        os.replace(replace[0], replace[1])
        print("REPLACED %d" % before)

    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        time.sleep(min(1.0, max(0.0, deadline - time.monotonic())))
        evaluate(browser, session, "1")  # keeps the event queue drained

    # The reloads go on while the page is read; what is read is one consistent snapshot.
    state = evaluate(browser, session, """(() => {
        const img = document.getElementById("picture");
        const rect = img ? img.getBoundingClientRect() : {width: 0, height: 0};
        return {log: window.corviskLog, stats: window.corviskStats,
                visible: img ? [img.naturalWidth, img.naturalHeight] : [0, 0],
                rect: [Math.round(rect.width), Math.round(rect.height)],
                viewport: [innerWidth, innerHeight],
                caption: (document.getElementById("caption") || {}).textContent || ""};
    })()""")
    if not state or state.get("log") is None:
        raise CdpError("the page keeps no record of its reloads (window.corviskLog)")
    picture = browser.send("Page.captureScreenshot", {"format": "png"}, session)
    with open(screenshot, "wb") as f:
        f.write(base64.b64decode(picture["data"]))

    for entry in state["log"]:
        error = " ".join(str(entry.get("error") or "").split())
        print("ATTEMPT %d %d %d %d %s" % (1 if entry.get("ok") else 0, entry.get("naturalWidth") or 0,
                                          entry.get("naturalHeight") or 0, entry.get("bytes") or 0, error))
    stats = state["stats"]
    print("STATS %d %d %d" % (stats["attempts"], stats["good"], stats["bad"]))
    print("VISIBLE %d %d %d %d %d %d" % tuple(state["visible"] + state["rect"] + state["viewport"]))
    print("CAPTION %s" % " ".join(state.get("caption", "").split()))
    print("SCREENSHOT %s" % screenshot)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--chromium", default="/usr/bin/chromium")
    parser.add_argument("--url", required=True)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--screenshot", required=True)
    parser.add_argument("--scratch", default=None, help="folder for the browser's profile (default: $TMPDIR)")
    parser.add_argument("--replace", nargs=2, metavar=("FROM", "TO"),
                        help="once the page has shown a picture, rename FROM to TO, then watch")
    args = parser.parse_args()
    if not args.url.startswith("http://127.0.0.1:"):
        print("watch_page: only pages on 127.0.0.1 are opened", file=sys.stderr)
        return 1
    # A terminating signal unwinds through the cleanup below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))

    profile_dir = tempfile.mkdtemp(prefix="corvisk-chromium-", dir=args.scratch)
    browser = None
    try:
        browser = Browser(args.chromium, profile_dir)
        watch(browser, args.url, args.seconds, args.screenshot, args.replace)
        return 0
    except (CdpError, OSError) as error:
        print("watch_page: %s" % error, file=sys.stderr)
        try:
            with open(os.path.join(profile_dir, "chromium.log"), errors="replace") as f:
                sys.stderr.write(f.read()[-2000:])
        except OSError:
            pass
        return 1
    finally:
        if browser:
            browser.close()
        shutil.rmtree(profile_dir, ignore_errors=True)


if __name__ == "__main__":
    sys.stdout.reconfigure(line_buffering=True)
    sys.exit(main())
