# Between far-apart captures the camera is let go: another program takes its buffers, streams in a
# format of its own and lets go again; the next picture is in the program's format once more.
import os
import subprocess

import vivid

vivid.reload_vivid()

program = vivid.start(vivid.picture_keys(File="pic.jpg", IncrementFilename=1, PeriodicInterval=12000, MaxCaptures=2,
                                         TimerInterval=500, CaptureWidth=640, CaptureHeight=360, PixelFormat="YUYV"))
vivid.check(vivid.wait_for(lambda: os.path.exists("pic0.jpg"), 60), "no first picture")
other = subprocess.run(["v4l2-ctl", "-d", "/dev/video0", "-v", "width=1280,height=720,pixelformat=NV12",
                        "--stream-mmap", "--stream-count=5", "--stream-to=other.raw"],
                       capture_output=True, text=True, timeout=60)
vivid.check(other.returncode == 0, "the other program could not stream: %s" % other.stderr.strip())
vivid.check(os.path.getsize("other.raw") == 5 * 1280 * 720 * 3 // 2 if os.path.exists("other.raw") else False,
            "the other program got no frames")
status = program.wait(timeout=120)
err = open("cam.err").read()
vivid.check(status == 0 and err == "", "status %d: %r" % (status, err))
vivid.check(vivid.size_of("pic1.jpg") == (640, 360), "the second picture is %r" % (vivid.size_of("pic1.jpg"),))
wrong = vivid.bars_differ(vivid.bars_of("pic1.jpg", 640, 360), vivid.BARS, vivid.COLOUR_TOLERANCE)
vivid.check(not wrong, "pic1.jpg: " + wrong)
vivid.finish()
