#!/usr/bin/python3
"""Opens the picture server's page in headless Chromium and prints what it shows, a few times a second.

  page_watch.py --url http://127.0.0.1:PORT/?token=... --seconds S --screenshot FILE [--chromium PATH]
                [--scratch DIR]

Output, one item a line:

  SAMPLE <red> <green> <blue> <naturalWidth>|<time text>|<status text>   the picture's centre pixel
  VIOLATIONS <count> <directives...>     Content-Security-Policy violations the page reported
  SCREENSHOT <path>

Exit status 0 when the page was watched, 1 with the reason on standard error otherwise. The browser and
the run are those of tests/web/watch_page.py (a DevTools pipe, only 127.0.0.1 reachable, the browser
ended on every way out); only what is watched is this script's.
"""

import base64
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "web"))
import watch_page  # noqa: E402
from watch_page import VIEWPORT, CdpError, evaluate  # noqa: E402

# Registered before the page's own script runs, so that no violation goes unseen.
WATCH_VIOLATIONS = """
window.corviskViolations = [];
document.addEventListener("securitypolicyviolation",
                          (e) => window.corviskViolations.push(e.violatedDirective));
"""

SAMPLE = """(() => {
  const img = document.getElementById("picture");
  let pixel = [-1, -1, -1];
  if (img && img.complete && img.naturalWidth > 0) {
    const canvas = document.createElement("canvas");
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const context = canvas.getContext("2d");
    context.drawImage(img, 0, 0);
    pixel = Array.from(context.getImageData(img.naturalWidth >> 1, img.naturalHeight >> 1, 1, 1).data.slice(0, 3));
  }
  return {pixel, width: img ? img.naturalWidth : 0,
          time: document.getElementById("time").textContent,
          status: document.getElementById("status").textContent};
})()"""


def watch(browser, url, seconds, screenshot):
    target = browser.send("Target.createTarget", {"url": "about:blank"})["targetId"]
    session = browser.send("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
    browser.send("Page.enable", session=session)
    browser.send("Runtime.enable", session=session)
    browser.send("Page.addScriptToEvaluateOnNewDocument", {"source": WATCH_VIOLATIONS}, session)
    browser.send("Emulation.setDeviceMetricsOverride",
                 {"width": VIEWPORT[0], "height": VIEWPORT[1], "deviceScaleFactor": 1, "mobile": False}, session)
    navigation = browser.send("Page.navigate", {"url": url}, session)
    if navigation.get("errorText"):
        raise CdpError("cannot open %s: %s" % (url, navigation["errorText"]))
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        time.sleep(0.25)
        sample = evaluate(browser, session, SAMPLE)
        if sample:
            text = lambda s: " ".join(str(s).split())
            print("SAMPLE %d %d %d %d|%s|%s" % (tuple(sample["pixel"]) + (sample["width"],)
                                                 + (text(sample["time"]), text(sample["status"]))))
    violations = evaluate(browser, session, "window.corviskViolations || []")
    print("VIOLATIONS %d %s" % (len(violations), " ".join(violations)))
    picture = browser.send("Page.captureScreenshot", {"format": "png"}, session)
    with open(screenshot, "wb") as f:
        f.write(base64.b64decode(picture["data"]))
    print("SCREENSHOT %s" % screenshot)


if __name__ == "__main__":
    # watch_page's own run (its arguments, the browser's start and end, the errors), watching with
    # this script's watch; --replace is not used here.
    watch_page.watch = lambda browser, url, seconds, screenshot, replace: watch(browser, url, seconds, screenshot)
    sys.stdout.reconfigure(line_buffering=True)
    sys.exit(watch_page.main())
