"""What the camera cases share: the program run with settings as a user runs it, vivid's nodes and
controls through v4l2-ctl, pictures read back by ImageMagick, and the checks' report.

A case imports this module, makes its checks with check() and ends with finish(), which exits 1
when any check failed."""

import os
import re
import subprocess
import sys
import time

PROGRAM = os.path.join(os.environ["BUILD"], "corvisk")
VIVID_OPTIONS = os.environ.get("VIVID_OPTIONS", "")

# vivid's default picture, "75% Colorbar": eight bars of 75% intensity, left to right white, yellow,
# cyan, green, magenta, red, blue, black, as full-range RGB.
BARS = [(191, 191, 191), (191, 191, 0), (0, 191, 191), (0, 191, 0), (191, 0, 191), (191, 0, 0), (0, 0, 191), (0, 0, 0)]
# The same bars as vivid's grey formats give them: their Rec. 709 luma.
GREY_BARS = [(round(0.2126 * r + 0.7152 * g + 0.0722 * b),) * 3 for r, g, b in BARS]
# libv4lconvert takes vivid's limited-range Y'CbCr as full range: white 179, black 16.
COLOUR_TOLERANCE = 36
GREY_TOLERANCE = 12

_failures = []


def check(condition, text):
    """Records a failed check (and says so at once); returns the condition."""
    if not condition:
        _failures.append(text)
        print("FAIL: " + text, flush=True)
    return condition


def finish():
    print("%d checks failed" % len(_failures) if _failures else "all checks passed", flush=True)
    sys.exit(1 if _failures else 0)


def write_ini(path, keys):
    with open(path, "w") as f:
        f.write("[General]\n")
        for key, value in keys.items():
            f.write("%s=%s\n" % (key, value))


class Run:
    """The program's run: exit status and what it printed."""

    def __init__(self, status, stdout, stderr):
        self.status, self.stdout, self.stderr = status, stdout, stderr


def picture_keys(**keys):
    """The keys of a one-shot picture from vivid without its text (osd_text_mode=2), as a user would
    write them."""
    base = {"Width": 640, "Height": 360, "TimerInterval": 100, "JpegQuality": 95, "SkipFrames": 0,
            "Controls": "osd_text_mode=2"}
    base.update(keys)
    return base


def run(keys, name="cam", timeout=180, args=()):
    """Runs the program on NAME.ini made of keys, headless, and waits for it."""
    write_ini(name + ".ini", keys)
    p = subprocess.run([PROGRAM, *args, name + ".ini"], capture_output=True, text=True, timeout=timeout)
    return Run(p.returncode, p.stdout, p.stderr)


def start(keys, name="cam"):
    """Starts the program on NAME.ini made of keys; its output goes to NAME.out and NAME.err."""
    write_ini(name + ".ini", keys)
    return subprocess.Popen([PROGRAM, name + ".ini"], stdout=open(name + ".out", "w"), stderr=open(name + ".err", "w"))


def v4l2ctl(*args, check_status=True):
    p = subprocess.run(["v4l2-ctl", *args], capture_output=True, text=True, timeout=120)
    if check_status:
        check(p.returncode == 0, "v4l2-ctl %s: status %d: %s" % (" ".join(args), p.returncode, p.stderr.strip()))
    return p.stdout


def size_of(path):
    p = subprocess.run(["identify", "-format", "%w %h", path], capture_output=True, text=True)
    if p.returncode != 0:
        return None
    w, h = p.stdout.split()
    return int(w), int(h)


def bars_of(path, width, height):
    """The colours at the middle of the eight bars, halfway down the picture."""
    points = " ".join("%%[pixel:p{%d,%d}]" % ((2 * n + 1) * width // 16, height // 2) for n in range(8))
    p = subprocess.run(["convert", path, "-format", points, "info:"], capture_output=True, text=True)
    colours = []
    for text in re.findall(r"\(([^)]*)\)", p.stdout):
        values = [v.strip() for v in text.split(",")][:3]
        numbers = [float(v[:-1]) * 2.55 if v.endswith("%") else float(v) for v in values]
        if len(numbers) == 1:
            numbers *= 3
        colours.append(tuple(round(v) for v in numbers))
    return colours


def bars_differ(seen, want, tolerance):
    """What is wrong with the bars seen, or "" when each is within tolerance of what it should be."""
    if len(seen) != len(want):
        return "no bars read (%r)" % (seen,)
    for n, (s, w) in enumerate(zip(seen, want)):
        if any(abs(a - b) > tolerance for a, b in zip(s, w)):
            return "bar %d is %r, not %r" % (n, s, w)
    return ""


def wait_for(condition, seconds):
    end = time.time() + seconds
    while time.time() < end:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


def reload_vivid():
    """Unloads vivid (waiting until no program holds it) and loads it again: every node comes back
    in its defaults. Each case begins so, whatever the cases before it left."""
    unloaded = wait_for(lambda: subprocess.run(["rmmod", "vivid"], capture_output=True).returncode == 0, 60)
    check(unloaded, "rmmod vivid kept failing")
    subprocess.run(["modprobe", "vivid", *VIVID_OPTIONS.split()], check=True)
    check(wait_for(lambda: os.path.exists("/dev/video0"), 20), "/dev/video0 did not come back")
