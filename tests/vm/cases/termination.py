# A termination signal while a picture waits for a thousand frames to be skipped (200 s at vivid's
# 5 frames a second) ends the run at once: status 1, nothing printed, no picture, no temporary file.
import os
import signal

import vivid

vivid.reload_vivid()


def capture_begun():
    return any(f.startswith("COR") for _, _, files in os.walk("/tmp") for f in files)


program = vivid.start(vivid.picture_keys(File="pic.jpg", SkipFrames=1000))
vivid.check(vivid.wait_for(capture_begun, 60), "the capture did not begin")
program.send_signal(signal.SIGTERM)
try:
    status = program.wait(timeout=30)
except Exception:
    program.kill()
    status = None
vivid.check(status == 1, "status %r, not 1" % status)
vivid.check(open("cam.err").read() == "", "printed %r" % open("cam.err").read())
vivid.check(not os.path.exists("pic.jpg"), "a picture was made")
vivid.check(not capture_begun(), "temporary files left behind")
vivid.finish()
