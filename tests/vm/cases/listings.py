# The program's listings against v4l2-ctl's on vivid: every camera with its node, name and bus;
# every format with its sizes and frame rates; every control of the kinds the program lists, with
# its type, range, step, default, value and menu.
import os
import re
import subprocess

import vivid

vivid.reload_vivid()


def ours(*args):
    p = subprocess.run([vivid.PROGRAM, *args], capture_output=True, text=True, timeout=120)
    vivid.check(p.returncode == 0, "corvisk %s: status %d: %s" % (" ".join(args), p.returncode, p.stderr))
    return p.stdout


# --- cameras
rows = {}
for line in ours("--list-cameras").splitlines()[1:]:
    index, node, name, bus = re.split(r"\s{2,}", line.strip())
    rows[int(index)] = (node, name, bus)
nodes = sorted(int(n[len("video"):]) for n in os.listdir("/dev") if re.fullmatch(r"video\d+", n))
vivid.check(sorted(rows) == nodes, "cameras listed %r, nodes %r" % (sorted(rows), nodes))
for index in nodes:
    info = vivid.v4l2ctl("-d", "/dev/video%d" % index, "--info")
    card = re.search(r"Card type\s*: (.*)", info).group(1).strip()
    bus = re.search(r"Bus info\s*: (.*)", info).group(1).strip()
    vivid.check(rows.get(index) == ("/dev/video%d" % index, card, bus),
                "camera %d: listed %r, v4l2-ctl says %r" % (index, rows.get(index), (card, bus)))

# --- formats: {fourcc: {size: [fps...]}} from both
theirs = {}
fourcc = size = None
for line in vivid.v4l2ctl("-d", "/dev/video0", "--list-formats-ext").splitlines():
    if m := re.search(r"\[\d+\]: '([^']*)'", line):
        fourcc = m.group(1).rstrip()
        theirs[fourcc] = {}
    elif m := re.search(r"Size: Discrete (\d+x\d+)", line):
        size = m.group(1)
        theirs[fourcc][size] = []
    elif m := re.search(r"Interval: Discrete [\d.]+s \(([\d.]+) fps\)", line):
        theirs[fourcc][size].append(round(float(m.group(1)), 2))
listed = {}
for line in ours("--list-formats", "0").splitlines()[3:]:
    if not line:
        continue
    if not line.startswith(" "):
        fourcc = re.match(r"(\S.*?)  ", line).group(1)
        listed[fourcc] = {}
    else:
        size, rates = line.split(None, 1)
        listed[fourcc][size] = [round(float(r), 2) for r in rates.replace(" fps", "").split(", ")]
print("v4l2-ctl lists %d formats, corvisk %d" % (len(theirs), len(listed)))
vivid.check(list(listed) == list(theirs), "formats differ: %r against %r" % (list(listed), list(theirs)))
for fourcc, sizes in theirs.items():
    got = {s: sorted(r, reverse=True) for s, r in listed.get(fourcc, {}).items()}
    want = {s: sorted(r, reverse=True) for s, r in sizes.items()}
    vivid.check(got == want, "%s: sizes and rates %r, v4l2-ctl %r" % (fourcc, got, want))

# --- controls
LISTED_TYPES = {"int", "bool", "menu", "intmenu", "button", "int64", "bitmask"}
theirs = {}
name = None
for line in vivid.v4l2ctl("-d", "/dev/video0", "--list-ctrls-menus").splitlines():
    if m := re.match(r"\s*(\w+) 0x[0-9a-f]+ \((\w+)\)\s*: (.*)", line):
        name, kind, rest = m.groups()
        fields = dict(re.findall(r"(\w+)=(\S+)", rest.split(" flags=")[0]))
        flags = rest.split(" flags=")[1] if " flags=" in rest else ""
        theirs[name] = {"type": kind, "fields": fields, "flags": flags, "menu": []}
    elif name and (m := re.match(r"\t+(-?\d+): (.*)", line)):
        theirs[name]["menu"].append((int(m.group(1)), m.group(2).split(" (0x")[0]))
theirs = {n: c for n, c in theirs.items() if c["type"] in LISTED_TYPES and "disabled" not in c["flags"]}
listed = {}
for line in ours("--list-controls", "0").splitlines()[3:]:
    if m := re.match(r"(\w+)\s+(\w+)\s*(.*)", line):
        name = m.group(1)
        listed[name] = {"type": m.group(2), "rest": m.group(3), "menu": []}
    elif m := re.match(r"\s+(-?\d+): (.*)", line):
        listed[name]["menu"].append((int(m.group(1)), m.group(2)))
print("v4l2-ctl lists %d controls of those kinds, corvisk %d" % (len(theirs), len(listed)))
vivid.check(list(listed) == list(theirs), "controls differ: %r against %r" % (list(listed), list(theirs)))
for name, c in theirs.items():
    mine = listed.get(name)
    if not mine:
        continue
    vivid.check(mine["type"] == c["type"], "%s: type %s, v4l2-ctl %s" % (name, mine["type"], c["type"]))
    vivid.check(mine["menu"] == c["menu"], "%s: menu %r, v4l2-ctl %r" % (name, mine["menu"], c["menu"]))
    if c["type"] == "button":
        continue
    f = c["fields"]
    m = re.match(r"(-?\d+) to (-?\d+)(?: step (\d+))?, default (-?\d+), value (-?\d+|unreadable)", mine["rest"])
    if not vivid.check(m is not None, "%s: cannot read %r" % (name, mine["rest"])):
        continue
    low, high, step, default, value = m.groups()
    # v4l2-ctl writes a bitmask's mask and default in hex and its value as signed 32 bits.
    mask = 0xFFFFFFFF if c["type"] == "bitmask" else -1
    # A boolean has no range in v4l2-ctl's words: it is 0 to 1.
    want = {"max": int(f.get("max", "1"), 0), "default": int(f["default"], 0), "step": int(f.get("step", "1")),
            "min": int(f.get("min", "0"), 0)}
    got = {"max": int(high), "default": int(default), "step": int(step or 1), "min": int(low)}
    vivid.check(got == want, "%s: %r, v4l2-ctl %r" % (name, got, want))
    if c["type"] == "bitmask" and value != "unreadable":
        vivid.check(0 <= int(value) <= int(high), "%s: value %s beside the range %s to %s" % (name, value, low, high))
    if "volatile" not in c["flags"] and "value" in f and value != "unreadable":
        vivid.check(int(value) & mask == int(f["value"]) & mask,
                    "%s: value %s, v4l2-ctl %s" % (name, value, f["value"]))
vivid.finish()
