# Every pixel format vivid lists gives a correct picture: the bars read back by ImageMagick from the
# JPEG file, in the format asked for (the camera is left in it), or, for a format the conversion
# cannot take, in the format the program falls back to, with the warning at start that says so.
# The four vivid nodes take turns, so four pictures are made at a time.
import subprocess
import threading

import vivid

vivid.reload_vivid()

FALLBACK = "cannot be converted to RGB"
GREY = {"GREY", "Y10", "Y12", "Y16", "Y16 -BE"}


def listed_formats(node):
    out = vivid.v4l2ctl("-d", node, "--list-formats")
    return [m.rstrip() for m in vivid.re.findall(r"\[\d+\]: '([^']*)'", out)]


def current_format(node):
    out = vivid.v4l2ctl("-d", node, "--get-fmt-video")
    m = vivid.re.search(r"Pixel Format\s*: '([^']*)'", out)
    return m.group(1).rstrip() if m else ""


rows = []
lock = threading.Lock()


def take(index, formats):
    node = "/dev/video%d" % index
    for fourcc in formats:
        name = "%s-%d" % (fourcc.replace(" ", "_"), index)
        r = vivid.run(vivid.picture_keys(DeviceIndex=index, PixelFormat=fourcc, CaptureWidth=640, CaptureHeight=360,
                                         File=name + ".jpg"), name=name)
        fell_back = FALLBACK in r.stderr
        used = current_format(node)
        problems = []
        if r.status != 0:
            problems.append("status %d" % r.status)
        unexpected = [line for line in r.stderr.splitlines() if FALLBACK not in line]
        if unexpected:
            problems.append("printed %r" % unexpected)
        if fell_back:
            if "pixel format %s cannot" % fourcc not in r.stderr:
                problems.append("the warning does not name %s: %r" % (fourcc, r.stderr))
            if used == fourcc:
                problems.append("the camera was left in %s" % fourcc)
        elif used != fourcc:
            problems.append("the camera is in %s, and nothing was said" % used)
        if vivid.size_of(name + ".jpg") != (640, 360):
            problems.append("the picture is %r" % (vivid.size_of(name + ".jpg"),))
        else:
            grey = used in GREY
            wrong = vivid.bars_differ(vivid.bars_of(name + ".jpg", 640, 360), vivid.GREY_BARS if grey else vivid.BARS,
                                      vivid.GREY_TOLERANCE if grey else vivid.COLOUR_TOLERANCE)
            if wrong:
                problems.append(wrong)
        with lock:
            rows.append((fourcc, used, fell_back, problems))


formats = listed_formats("/dev/video0")
print("vivid lists %d formats" % len(formats))
vivid.check(len(formats) >= 80, "vivid lists only %d formats" % len(formats))
workers = [threading.Thread(target=take, args=(n, formats[n::4])) for n in range(4)]
for w in workers:
    w.start()
for w in workers:
    w.join()

order = {f: n for n, f in enumerate(formats)}
rows.sort(key=lambda row: order[row[0]])
print("%-8s %-8s %s" % ("asked", "used", "picture"))
for fourcc, used, fell_back, problems in rows:
    print("%-8s %-8s %s%s" % (fourcc, used, "fallback with a warning, " if fell_back else "",
                              "; ".join(problems) if problems else "bars correct"))
    vivid.check(not problems, "%s: %s" % (fourcc, "; ".join(problems)))
vivid.check(len(rows) == len(formats), "%d of %d formats were tried" % (len(rows), len(formats)))
direct = sum(1 for row in rows if not row[2])
print("%d formats captured as asked, %d through a fallback" % (direct, len(rows) - direct))

# With no camera keys, a format that cannot be converted left by another program is replaced too.
vivid.v4l2ctl("-d", "/dev/video0", "-v", "width=640,height=360,pixelformat=NV24")
r = vivid.run(vivid.picture_keys(File="left.jpg"), name="left")
vivid.check(r.status == 0, "status %d: %r" % (r.status, r.stderr))
vivid.check(r.stderr == "corvisk: warning: the camera was left in NV24 640x360, which cannot be converted to RGB "
            "(Unknown src format in conversion); YUYV 640x360 is used\n", "printed %r" % r.stderr)
wrong = vivid.bars_differ(vivid.bars_of("left.jpg", 640, 360), vivid.BARS, vivid.COLOUR_TOLERANCE)
vivid.check(not wrong, "left.jpg: " + wrong)
vivid.finish()
