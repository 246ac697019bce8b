# Controls set by Controls= are what v4l2-ctl reads back, every kind the program sets (integers,
# booleans, a 64-bit integer, menus, an integer menu, a 32-bit bitmask with its top bit), and a
# mirrored picture shows the bars the other way round.
import vivid

vivid.reload_vivid()

SET = {"brightness": 200, "contrast": 100, "saturation": 50, "hue": -20, "boolean": 0, "integer_32_bits": -5000,
       "integer_64_bits": 1234567890123, "menu": 4, "integer_menu": 6, "bitmask": 0x80400010, "horizontal_flip": 1}
r = vivid.run(vivid.picture_keys(File="pic.jpg",
                                 Controls="osd_text_mode=2," + ",".join("%s=%d" % kv for kv in SET.items())))
vivid.check(r.status == 0 and r.stderr == "", "status %d: %r" % (r.status, r.stderr))
out = vivid.v4l2ctl("-d", "/dev/video0", "--get-ctrl=" + ",".join(SET))
got = dict(line.split(": ", 1) for line in out.splitlines())
for name, value in SET.items():
    seen = int(got.get(name, "none").split()[0], 0) if name in got else None
    mask = 0xFFFFFFFF if name == "bitmask" else -1
    vivid.check(seen is not None and seen & mask == value & mask, "%s: v4l2-ctl reads %r, %d was set" %
                (name, got.get(name), value))
# Mirrored, and darker: brightness and contrast were changed, so only the order of the bars is
# looked at (the saturated bars against the black one).
colours = vivid.bars_of("pic.jpg", 640, 360)
vivid.check(len(colours) == 8 and sum(colours[0]) < sum(colours[7]), "not mirrored: %r" % (colours,))
vivid.v4l2ctl("-d", "/dev/video0", "--set-ctrl=horizontal_flip=0,brightness=128,contrast=128,saturation=128,hue=0")
vivid.finish()
