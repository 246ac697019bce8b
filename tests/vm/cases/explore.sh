v4l2-ctl -d /dev/video0 --all
v4l2-ctl -d /dev/video0 --list-formats-ext | head -50
v4l2-ctl -d /dev/video0 --list-formats | grep -c "\["
v4l2-ctl -d /dev/video0 --list-ctrls-menus
ldd $BUILD/corvisk | grep "not found"
v4l2-ctl -d /dev/video0 --stream-mmap --stream-count=1 --stream-to=f.yuyv
convert -size 640x360 "uyvy:f.yuyv" f.png 2>&1 || true
printf '[General]\nWidth=640\nHeight=360\nFile=pic.jpg\nSkipFrames=0\n' > cam.ini
time $BUILD/corvisk cam.ini; echo "status $?"
ls -la
