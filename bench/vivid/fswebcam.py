# One picture from vivid, by the program and by fswebcam, taking turns, in the same guest: the same
# node, pixel format (YUYV), size, JPEG quality and skipped frames. Each run's CPU (user and system,
# from the waited-for child's resource usage) is taken; the report gives the medians and the ratio
# fswebcam / corvisk for each size (above 1: the program costs less).
#
# Guest environment: BENCH_RUNS (runs of each per size, default 7), BENCH_SIZES (default
# "640x480 1280x720 1920x1080"), BENCH_QUALITY (default 90), BENCH_SKIP (default 5), and
# BENCH_REFERENCE, another build of the program (an earlier one) that takes its turns as well.
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.environ["SRC"], "tests", "vm", "cases"))
import vivid  # noqa: E402

RUNS = int(os.environ.get("BENCH_RUNS", "7"))
SIZES = os.environ.get("BENCH_SIZES", "640x480 1280x720 1920x1080").split()
QUALITY = int(os.environ.get("BENCH_QUALITY", "90"))
SKIP = int(os.environ.get("BENCH_SKIP", "5"))
REFERENCE = os.environ.get("BENCH_REFERENCE", "")


def cpu_of(argv, env=None):
    """Runs argv; its CPU (user and system seconds, minor page faults), exit status and errors."""
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    err = p.stderr.read().decode(errors="replace")
    p.stderr.close()
    return (usage.ru_utime, usage.ru_stime, usage.ru_minflt), p.returncode, err


vivid.reload_vivid()
vivid.v4l2ctl("-d", "/dev/video0", "--set-ctrl=osd_text_mode=2")
print("%-10s %18s %18s %8s %18s %8s" % ("size", "corvisk", "fswebcam", "ratio", "reference" if REFERENCE else "",
                                          "ratio" if REFERENCE else ""))
print("(CPU ms, user+system, and minor page faults; ratio: the other's CPU over this build's)")
for size in SIZES:
    w, h = size.split("x")
    vivid.write_ini("cam.ini", {"Width": 640, "Height": 480, "TimerInterval": 0, "JpegQuality": QUALITY,
                                "SkipFrames": SKIP, "PixelFormat": "YUYV", "CaptureWidth": w, "CaptureHeight": h,
                                "File": "corvisk.jpg"})
    ours, theirs, earlier = [], [], []
    for n in range(RUNS + 1):
        if REFERENCE:
            c, status_c, err_c = cpu_of([REFERENCE, "cam.ini"])
            vivid.check(status_c == 0, "reference: status %d: %s" % (status_c, err_c))
            if n > 0:
                earlier.append(c)
        a, status_a, err_a = cpu_of([vivid.PROGRAM, "cam.ini"])
        b, status_b, err_b = cpu_of(["fswebcam", "-q", "-d", "/dev/video0", "-p", "YUYV", "-r", size, "-S", str(SKIP),
                                     "--jpeg", str(QUALITY), "--no-banner", "fswebcam.jpg"])
        vivid.check(status_a == 0 and err_a == "", "corvisk: status %d: %s" % (status_a, err_a))
        vivid.check(status_b == 0, "fswebcam: status %d: %s" % (status_b, err_b))
        if n > 0:  # the first turn warms the page cache
            ours.append(a)
            theirs.append(b)
    vivid.check(vivid.size_of("corvisk.jpg") == (int(w), int(h)), "corvisk's picture is %r" % (vivid.size_of("corvisk.jpg"),))
    vivid.check(vivid.size_of("fswebcam.jpg") == (int(w), int(h)), "fswebcam's picture is %r" % (vivid.size_of("fswebcam.jpg"),))
    def total(runs):
        return statistics.median(u + s for u, s, _ in runs)

    def parts(runs):
        return "%5.0f+%-4.0f %5d" % (1000 * statistics.median(u for u, _, _ in runs),
                                     1000 * statistics.median(s for _, s, _ in runs),
                                     statistics.median(f for _, _, f in runs))

    line = "%-10s %18s %18s %8.2f" % (size, parts(ours), parts(theirs), total(theirs) / total(ours))
    if REFERENCE:
        line += " %18s %8.2f" % (parts(earlier), total(earlier) / total(ours))
    print(line, flush=True)
vivid.finish()
