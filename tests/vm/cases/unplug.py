# An unplug and replug during a periodic run: vivid's disconnect control takes the camera away (its
# node answers ENODEV until the last descriptor closes; the case holds one, as a slow program
# would, so that the camera stays away); the captures meanwhile fail with the contract's message
# and the camera's state after it; rmmod and modprobe bring vivid back, and the run goes on with
# correct pictures.
import glob
import os

import vivid

vivid.reload_vivid()

GONE = "(/dev/video0 is gone; waiting for it to come back)"
program = vivid.start(vivid.picture_keys(File="pic.jpg", IncrementFilename=1, PeriodicInterval=1500, MaxCaptures=12,
                                         TimerInterval=1000))
vivid.check(vivid.wait_for(lambda: os.path.exists("pic1.jpg"), 60), "no second picture before the unplug")
held = os.open("/dev/video0", os.O_RDWR)
vivid.v4l2ctl("-d", "/dev/video0", "--set-ctrl=disconnect=1")
vivid.check(vivid.wait_for(lambda: open("cam.err").read().count(GONE) >= 2, 30),
            "the unplug was not told: %r" % open("cam.err").read())
before = set(glob.glob("pic*.jpg"))
os.close(held)
vivid.reload_vivid()
vivid.check(program.wait(timeout=120) == 1, "the run did not end with 1 (a capture failed)")
err = open("cam.err").read()
print(err)
failures = [line for line in err.splitlines() if line]
vivid.check(all("Failed to save image to temp file, /tmp/COR" in line and line.endswith(": No such device " + GONE)
                for line in failures), "unexpected output: %r" % failures)
after = sorted(set(glob.glob("pic*.jpg")) - before, key=lambda p: int(p[3:-4]))
print("%d pictures before the unplug, %d after the replug, %d captures failed" % (len(before), len(after), len(failures)))
vivid.check(len(after) >= 2, "no pictures after the replug")
for path in after[-1:]:
    wrong = vivid.bars_differ(vivid.bars_of(path, 640, 360), vivid.BARS, vivid.COLOUR_TOLERANCE)
    vivid.check(not wrong, "%s: %s" % (path, wrong))
vivid.check(os.listdir("/tmp") == [] or not [f for f in os.listdir("/tmp") if f.startswith("COR")],
            "temporary files left: %r" % os.listdir("/tmp"))
vivid.finish()
