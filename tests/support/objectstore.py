#!/usr/bin/python3
"""A single-node Ceph cluster with its RADOS Gateway for the tests, all on 127.0.0.1.

Usage: objectstore.py --dir DIR --uid ID --access-key KEY --secret-key SECRET [--timing]

One monitor, one OSD on memstore and radosgw's beast front end, each started in the foreground as a
child of this process, with the configuration, data, logs, admin sockets, pid files and run folder
in DIR; nothing is read from or written to /etc/ceph, /var/lib/ceph or /var/log/ceph, and no
manager runs. Authentication inside the cluster is off (it is one machine's loopback); S3 requests
are signed as ever, by the user this script makes.

Prints "READY <port>" (the gateway's port) once the gateway answers and the user exists, or
"FAILED <reason>" when the cluster cannot start. Every daemon is in one process group and has a
parent-death signal, so it ends when this process ends, however that happens; this process ends
every daemon and removes DIR when its standard input closes, which happens when the test process
ends, or on SIGTERM, SIGINT or SIGHUP. Its own pid is in DIR/run/launcher.pid, each daemon's in
DIR/run/<name>.pid.

Ports: the gateway binds port 0 and its port is read back from /proc. The monitor's address is in
its map, so its port is chosen free beforehand; a monitor that cannot bind it (another process took
the port in between) ends at once, and the start is tried again with a new port. The OSD takes the
first free ports of Ceph's own range (6800 to 7300), which lies below the kernel's ephemeral range.
"""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
import uuid

import serverprocess

# The pools the gateway's default zone uses. Made at once, in parallel, while the OSD boots, rather
# than one by one by the gateway on its first requests; a pool missing here is made by the gateway.
RGW_POOLS = [".rgw.root", "default.rgw.log", "default.rgw.control", "default.rgw.meta",
             "default.rgw.buckets.index", "default.rgw.buckets.data", "default.rgw.buckets.non-ec"]

START_SECONDS = 60     # the whole start, at most
MON_BIND_TRIES = 5     # monitor ports tried before giving up

T0 = time.monotonic()
TIMING = False


def note(text):
    if TIMING:
        sys.stderr.write("%7.3f %s\n" % (time.monotonic() - T0, text))
        sys.stderr.flush()


class Failure(Exception):
    pass


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening_ports(pid):
    """The TCP ports on which process pid listens (IPv4)."""
    inodes = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
        with open("/proc/%d/net/tcp" % pid) as table:
            lines = table.read().splitlines()[1:]
    except OSError:
        return []
    ports = []
    for line in lines:
        fields = line.split()
        if fields[3] == "0A" and fields[9] in inodes:  # 0A: LISTEN
            ports.append(int(fields[1].split(":")[1], 16))
    return ports


def tail(path, lines=15):
    try:
        with open(path, errors="replace") as f:
            return " | ".join(line.strip() for line in f.read().splitlines()[-lines:])
    except OSError:
        return "(no log)"


class Cluster:
    def __init__(self, folder):
        self.dir = folder
        self.conf = os.path.join(folder, "ceph.conf")
        self.children = {}  # name -> Popen
        self.pgid = 0
        self.parent = os.getpid()
        self.rados = None
        self.rgw_port = 0

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    # Daemons and tools -------------------------------------------------------------------------

    def spawn(self, name, argv, grouped=True):
        """Starts a daemon (grouped) or a tool that this process waits for."""
        out = open(self.path("log", name + ".out"), "ab")
        try:
            child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                     preexec_fn=lambda: serverprocess.child_setup(
                                         self.parent, signal.SIGKILL, self.pgid if grouped else None),
                                     close_fds=True)
        finally:
            out.close()
        if grouped and not self.pgid:
            self.pgid = child.pid
        self.children[name] = child
        return child

    def run(self, name, argv):
        """Runs a tool to its end; its output goes to the log folder."""
        self.spawn(name, argv, grouped=False)
        self.wait_tool(name)

    def wait_tool(self, name):
        child = self.children[name]
        try:
            rc = child.wait(timeout=START_SECONDS)
        except subprocess.TimeoutExpired:
            child.kill()
            rc = child.wait()
        del self.children[name]
        if rc != 0:
            raise Failure("%s failed (%d): %s" % (name, rc, tail(self.path("log", name + ".out"))))

    def stop(self):
        """Ends every daemon at once: the data is thrown away with the folder, so nothing needs a
        clean shut-down. Each one by the pid it wrote to its pid file (when that is still our
        child), then the whole process group, then each child by its own pid."""
        pids = {child.pid for child in self.children.values() if child.returncode is None}  # not yet reaped
        for name in os.listdir(self.path("run")) if os.path.isdir(self.path("run")) else []:
            if name.endswith(".pid"):
                try:
                    with open(self.path("run", name)) as f:
                        pid = int(f.read().strip() or 0)
                    if pid in pids:
                        os.kill(pid, signal.SIGKILL)
                except (OSError, ValueError):
                    continue
        if self.pgid:
            try:
                os.killpg(self.pgid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for child in self.children.values():
            if child.poll() is None:
                child.kill()
            child.wait()
        self.children.clear()

    # Configuration ------------------------------------------------------------------------------

    def write_config(self, fsid, mon_port):
        d = self.dir
        text = f"""[global]
fsid = {fsid}
mon host = v2:127.0.0.1:{mon_port}
public addr = 127.0.0.1
cluster addr = 127.0.0.1
# One machine's loopback: no cephx inside the cluster, and the plain (crc) wire mode that goes with it.
auth cluster required = none
auth service required = none
auth client required = none
ms bind msgr1 = false
ms mon client mode = crc
ms mon service mode = crc
ms mon cluster mode = crc
ms client mode = crc
ms service mode = crc
ms cluster mode = crc
# A monitor that cannot bind its port ends at once (the start tries another port), and a connection
# that the young monitor drops is made again after 10 ms, not 200.
ms bind retry count = 1
ms initial backoff = 0.01
# Every path in this folder: nothing in /etc/ceph, /var/lib/ceph, /var/log/ceph or /run/ceph.
run dir = {d}/run
admin socket = {d}/run/$name.asok
pid file = {d}/run/$name.pid
log file = {d}/log/$name.log
mon cluster log file = {d}/log/cluster.log
crash dir = {d}/crash
keyring = {d}/keyring
log to stderr = false
err to stderr = false
# One OSD: pools of one copy and one placement group, no autoscaler.
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 1
osd pool default pgp num = 1
osd pool default pg autoscale mode = off
osd crush chooseleaf type = 0
mon allow pool size one = true
mon allow pool delete = true
mon warn on pool no redundancy = false
# Every map change waits 10 ms for company, not a second.
paxos propose interval = 0.01
paxos min wait = 0.01
[mon]
mon data = {d}/mon
[osd]
# The OSD is put into the CRUSH map by the launcher while it starts, not by itself after.
osd crush update on start = false
osd class update on start = false
osd data = {d}/osd
osd objectstore = memstore
memstore device bytes = 1073741824
[client]
# A request whose placement group has no OSD yet (the gateway starts while the OSD boots) looks at
# the map again after 20 ms, not after 5 s.
objecter tick interval = 0.02
[client.rgw]
rgw frontends = beast endpoint=127.0.0.1:0
rgw data = {d}/rgw
# Virtual-host style addressing: bucket.localhost names the bucket.
rgw dns name = localhost
rgw thread pool size = 32
rgw enable lc threads = false
rgw enable quota threads = false
rgw dynamic resharding = false
"""
        with open(self.conf, "w") as f:
            f.write(text)

    def common(self):
        return ["-c", self.conf]

    # Steps ------------------------------------------------------------------------------------------

    def start_monitor(self, osd_uuid):
        """Makes the monitor's map and store and starts it on a free port, trying another port when
        the monitor could not bind the one it was given. The OSD's store is made meanwhile, without
        asking the monitor."""
        fsid = str(uuid.uuid4())
        for attempt in range(MON_BIND_TRIES):
            port = free_port()
            self.write_config(fsid, port)
            if attempt == 0:
                self.spawn("osd-mkfs", ["ceph-osd", *self.common(), "--no-mon-config", "-i", "0", "--mkfs",
                                        "--osd-uuid", osd_uuid], grouped=False)
            shutil.rmtree(self.path("mon"), ignore_errors=True)
            os.makedirs(self.path("mon"))
            self.run("monmaptool", ["monmaptool", "--create", "--clobber", "--fsid", fsid, "--addv", "a",
                                    "[v2:127.0.0.1:%d]" % port, self.path("monmap")])
            self.run("mon-mkfs", ["ceph-mon", *self.common(), "--mkfs", "-i", "a", "--monmap", self.path("monmap")])
            note("monitor made (port %d)" % port)
            mon = self.spawn("mon", ["ceph-mon", *self.common(), "-i", "a", "-f"])
            deadline = time.monotonic() + START_SECONDS
            while time.monotonic() < deadline:
                if port in listening_ports(mon.pid):
                    note("monitor listens")
                    return
                if mon.poll() is not None:
                    break
                time.sleep(0.002)
            mon.wait()
            del self.children["mon"]
            self.pgid = 0  # the group went with its only member
            if "unable to bind" not in tail(self.path("log", "mon.a.log"), 40):
                raise Failure("the monitor ended: " + tail(self.path("log", "mon.a.log")))
            note("monitor port %d was taken, try %d" % (port, attempt + 1))
        raise Failure("the monitor found no free port in %d tries" % MON_BIND_TRIES)

    def mon_command(self, command):
        rc, out, err = self.rados.mon_command(json.dumps(command), b"", timeout=START_SECONDS)
        if rc != 0 and rc != -17:  # -17 EEXIST: a pool the gateway made first
            raise Failure("%s failed (%d): %s" % (command["prefix"], rc, err))
        return out

    def connect(self):
        import rados  # python3-rados, from ceph-common
        self.rados = rados.Rados(conffile=self.conf, name="client.admin")
        self.rados.connect(timeout=START_SECONDS)
        note("connected")

    def create_pools(self):
        """Every pool of the gateway's zone, the commands sent together so that the monitor takes
        them into few map changes."""
        errors = []

        def create(pool):
            try:
                self.mon_command({"prefix": "osd pool create", "pool": pool, "pg_num": 1, "pgp_num": 1})
                self.mon_command({"prefix": "osd pool application enable", "pool": pool, "app": "rgw"})
            except Failure as e:
                errors.append(str(e))

        threads = [threading.Thread(target=create, args=(pool,)) for pool in RGW_POOLS]
        for thread in threads:
            thread.start()
        return threads, errors

    def start(self, uid, access_key, secret_key):
        for sub in ("run", "log", "osd", "crash", "rgw"):
            os.makedirs(self.path(sub), exist_ok=True)
        with open(self.path("run", "launcher.pid"), "w") as f:
            f.write("%d\n" % os.getpid())
        osd_uuid = str(uuid.uuid4())
        self.start_monitor(osd_uuid)
        self.connect()
        self.mon_command({"prefix": "osd new", "uuid": osd_uuid, "id": 0})
        self.mon_command({"prefix": "osd crush add", "id": 0, "weight": 1.0,
                          "args": ["host=corvisk", "root=default"]})
        note("osd.0 in the map")
        self.wait_tool("osd-mkfs")
        osd = self.spawn("osd", ["ceph-osd", *self.common(), "-i", "0", "-f"])
        # The pools, the gateway and its user all at once: the gateway makes what it finds missing,
        # and every request waits for the OSD to come up.
        threads, errors = self.create_pools()
        rgw = self.spawn("rgw", ["radosgw", *self.common(), "-n", "client.rgw", "-f"])
        # The gateway in the foreground writes no pid file of its own; its name's file is written here.
        with open(self.path("run", "client.rgw.pid"), "w") as f:
            f.write("%d\n" % rgw.pid)
        admin = self.spawn("user", ["radosgw-admin", *self.common(), "-n", "client.admin", "user", "create",
                                    "--uid", uid, "--display-name", uid, "--access-key", access_key,
                                    "--secret-key", secret_key])
        for thread in threads:
            thread.join()
        if errors:
            raise Failure(errors[0])
        note("pools made")
        deadline = time.monotonic() + START_SECONDS
        user_made = False
        while time.monotonic() < deadline:
            for name, child in (("osd", osd), ("rgw", rgw)):
                if child.poll() is not None:
                    raise Failure("%s ended (%d): %s" % (name, child.returncode,
                                                         tail(self.path("log", name + ".out"))))
            if not user_made and admin.poll() is not None:
                del self.children["user"]
                if admin.returncode != 0:
                    raise Failure("radosgw-admin user create failed: " + tail(self.path("log", "user.out")))
                user_made = True
                note("user made")
            if not self.rgw_port:
                ports = listening_ports(rgw.pid)
                if ports:
                    self.rgw_port = ports[0]
                    note("gateway listens on %d" % self.rgw_port)
            if user_made and self.rgw_port and self.answers():
                note("gateway answers")
                return self.rgw_port
            time.sleep(0.005)
        raise Failure("the gateway did not answer within %d s: %s" %
                      (START_SECONDS, tail(self.path("log", "client.rgw.log"))))

    def answers(self):
        try:
            urllib.request.urlopen("http://127.0.0.1:%d/" % self.rgw_port, timeout=5).read()
            return True
        except urllib.error.HTTPError:
            return True  # any S3 answer will do
        except OSError:
            return False


def main():
    global TIMING
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--uid", required=True)
    parser.add_argument("--access-key", required=True)
    parser.add_argument("--secret-key", required=True)
    parser.add_argument("--timing", action="store_true", help="print each step's time to standard error")
    args = parser.parse_args()
    TIMING = args.timing

    cluster = Cluster(os.path.abspath(args.dir))

    def end(status):
        cluster.stop()
        shutil.rmtree(cluster.dir, ignore_errors=True)
        note("stopped")
        os._exit(status)

    serverprocess.on_end_signals(end)

    try:
        port = cluster.start(args.uid, args.access_key, args.secret_key)
    except Exception as e:  # every failure is told to the test, and leaves nothing running
        serverprocess.announce_failure(e)
        end(1)
    if cluster.rados:
        cluster.rados.shutdown()
        cluster.rados = None
    serverprocess.announce_ready(port)
    # Until the test closes our input (or ends), or a daemon ends by itself.
    serverprocess.wait_until_input_closes(
        lambda: all(child.poll() is None for child in cluster.children.values()))
    end(0)


if __name__ == "__main__":
    sys.exit(main())
