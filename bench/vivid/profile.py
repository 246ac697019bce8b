# Where one 640x480 picture's CPU goes in the guest, for the program and for fswebcam: the dynamic
# linker's statistics (LD_DEBUG=statistics) and callgrind's instruction counts, by function with
# what they call (inclusive) and by library.
#   CORVISK_VM_CASE_DIR=bench/vivid tests/vm/run-cases build RESULTS profile
import glob
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.environ["SRC"], "tests", "vm", "cases"))
import vivid  # noqa: E402

vivid.reload_vivid()
vivid.v4l2ctl("-d", "/dev/video0", "--set-ctrl=osd_text_mode=2")
vivid.write_ini("cam.ini", {"Width": 640, "Height": 480, "TimerInterval": 0, "JpegQuality": 90, "SkipFrames": 5,
                            "PixelFormat": "YUYV", "CaptureWidth": 640, "CaptureHeight": 480, "File": "corvisk.jpg"})
subprocess.run([vivid.PROGRAM, "cam.ini"])
stats = subprocess.run([vivid.PROGRAM, "cam.ini"], env=dict(os.environ, LD_DEBUG="statistics"), capture_output=True,
                       text=True)
print(stats.stderr)
maps = subprocess.run(["ldd", vivid.PROGRAM], capture_output=True, text=True).stdout
print("%d libraries linked" % len([line for line in maps.splitlines() if "=>" in line]))
RUNS = {"corvisk": [vivid.PROGRAM, "cam.ini"],
        "fswebcam": ["fswebcam", "-q", "-d", "/dev/video0", "-p", "YUYV", "-r", "640x480", "-S", "5", "--jpeg", "90",
                     "--no-banner", "f.jpg"]}
for name, argv in RUNS.items():
    out = "cg.%s" % name
    subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out] + argv,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for inclusive, limit in (("yes", 90), ("no", 40)):
        report = subprocess.run(["callgrind_annotate", "--inclusive=" + inclusive, out], capture_output=True,
                                text=True).stdout
        lines = [line[:180] for line in report.splitlines() if "(" in line and "%)" in line]
        print("== %s, %s" % (name, "inclusive" if inclusive == "yes" else "self"))
        print("\n".join(lines[:limit]))
vivid.finish()
