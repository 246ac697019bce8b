"""What the tests' server launchers share: the line that tells the test the server is ready (or why
it is not), the end of a launcher when its standard input closes (which happens when the test
process ends, however it ends), and children that die with their launcher."""
import ctypes
import os
import select
import signal
import sys
import threading

PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36
_libc = ctypes.CDLL(None, use_errno=True)


def announce_ready(port):
    sys.stdout.write("READY %d\n" % port)
    sys.stdout.flush()


def announce_failure(reason):
    sys.stdout.write("FAILED %s\n" % str(reason).replace("\n", " "))
    sys.stdout.flush()


def exit_when_input_closes():
    """Ends this process at once when its standard input closes (a thread watches it)."""
    def watch():
        while sys.stdin.buffer.read(4096):
            pass
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()


def wait_until_input_closes(still_running):
    """Returns when standard input closes, or when still_running() (asked every second) is false."""
    while True:
        ready, _, _ = select.select([sys.stdin], [], [], 1.0)
        if ready and not os.read(sys.stdin.fileno(), 4096):
            return
        if not still_running():
            return


def child_setup(parent, signum=signal.SIGKILL, process_group=None):
    """A preexec_fn body: the child gets signum when this process (parent) dies, and joins
    process_group (0: a group of its own) when one is given. A parent already gone (the signal
    would never come) ends the child."""
    if process_group is not None:
        os.setpgid(0, process_group)
    _libc.prctl(PR_SET_PDEATHSIG, signum, 0, 0, 0)
    if os.getppid() != parent:
        os._exit(1)


def become_subreaper():
    """Orphans of this process's children come to this process to be reaped."""
    _libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def reap_children():
    """Waits for every child that is left."""
    while True:
        try:
            os.waitpid(-1, 0)
        except ChildProcessError:
            return


def on_end_signals(handler):
    """handler(status) for SIGTERM, SIGINT and SIGHUP, with 128 + the signal's number."""
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, lambda number, frame: handler(128 + number))
