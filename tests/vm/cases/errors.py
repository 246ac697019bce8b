# vivid's error injection during a periodic run: a buffer flagged as damaged, half the buffers
# dropped, and a fatal stream error (every later dequeue fails with EIO until the stream is
# restarted). No capture fails and every picture is correct.
import os
import time

import vivid

vivid.reload_vivid()

COUNT = 9
program = vivid.start(vivid.picture_keys(File="pic.jpg", IncrementFilename=1, PeriodicInterval=1200,
                                         MaxCaptures=COUNT, TimerInterval=1000))


def after_picture(n, *controls):
    vivid.check(vivid.wait_for(lambda: os.path.exists("pic%d.jpg" % n), 60), "no picture %d" % n)
    vivid.v4l2ctl("-d", "/dev/video0", "--set-ctrl=" + ",".join(controls))


after_picture(0, "inject_v4l2_buf_flag_error=1")
after_picture(2, "percentage_of_dropped_buffers=50")
after_picture(4, "percentage_of_dropped_buffers=0", "inject_fatal_streaming_error=1")
after_picture(6, "inject_fatal_streaming_error=1")
status = program.wait(timeout=120)
err = open("cam.err").read()
vivid.check(status == 0 and err == "", "status %d: %r" % (status, err))
for n in range(COUNT):
    path = "pic%d.jpg" % n
    if vivid.check(os.path.exists(path), "no %s" % path):
        wrong = vivid.bars_differ(vivid.bars_of(path, 640, 360), vivid.BARS, vivid.COLOUR_TOLERANCE)
        vivid.check(not wrong, "%s: %s" % (path, wrong))
vivid.finish()
