#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Makes the seed corpora of the frames and state_file fuzz targets from a
# real session: a relay between the clients and a running xpon_igmpd
# records every frame that the forwarding shim and the control side send,
# while the programs of a native build show, change and fill every table.
# Each client connection becomes one seed of the frames target (its frames,
# each behind a 16-bit little-endian length); the state file that the
# service wrote at the end becomes a seed of the state_file target, beside
# an empty one.
#   tests/fuzz/capture_frames.py BUILD_DIR
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build", "native"))
daemon = os.path.join(build, "service", "xpon_igmpd")
shim = os.path.join(build, "service", "libxpon_igmp_service.so")
igmpctl = os.path.join(build, "tools", "igmpctl", "igmpctl")
probe = os.path.join(build, "tests", "service", "svc_probe")
corpus = os.path.join(root, "tests", "fuzz", "corpus")

work = tempfile.mkdtemp(prefix="xpon_igmp_capture.")
real_sock = os.path.join(work, "real.sock")
relay_sock = os.path.join(work, "relay.sock")
state = os.path.join(work, "state")
sessions = []  # frames sent on each client connection
lock = threading.Lock()


def relay(client):
    frames = []
    upstream = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    upstream.connect(real_sock)
    while True:
        try:
            f = client.recv(65536)
        except OSError:
            break
        if not f:
            break
        frames.append(f)
        upstream.send(f)
        client.send(upstream.recv(65536))
    upstream.close()
    client.close()
    with lock:
        sessions.append(frames)


def listen():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.bind(relay_sock)
    s.listen(16)
    while True:
        c, _ = s.accept()
        threading.Thread(target=relay, args=(c,), daemon=True).start()


svc = subprocess.Popen([daemon, "--socket", real_sock, "serve", "--state", state], stderr=subprocess.DEVNULL)
while not os.path.exists(real_sock):
    time.sleep(0.02)
threading.Thread(target=listen, daemon=True).start()
while not os.path.exists(relay_sock):
    time.sleep(0.02)

env = dict(os.environ, XPON_IGMP_SOCKET=relay_sock)
shimmed = dict(env, LD_PRELOAD=shim)


def ctl(*args):
    subprocess.run([igmpctl, *args], env=shimmed, check=True, stdout=subprocess.DEVNULL)


def control(*args):
    subprocess.run([daemon, *args], env=env, check=True, stdout=subprocess.DEVNULL)


# Every command that copies out, first, while the tables hold only its own entries.
control("join", "--port", "1", "--vlan", "10", "--group", "239.1.1.1", "--client", "10.0.0.2")
subprocess.run([probe, "sizes"], env=shimmed, check=True, stdout=subprocess.DEVNULL)
control("join", "--port", "1", "--vlan", "100", "--group", "239.1.1.1", "--client", "192.168.1.11", "--ago", "10")
control("join", "--port", "2", "--vlan", "200", "--group", "ff0e::db8:1", "--source", "2001:db8::5",
        "--client", "fe80::2")
control("counter", "--port", "3", "bandwidth-exceeded", "7")
control("onu-type", "2")
ctl("port", "1", "set", "robustness", "3", "query-interval", "60", "immediate-leave", "1")
ctl("acl", "1", "add", "dynamic", "key", "5", "source", "192.0.2.1", "dest-start", "233.252.0.1",
    "dest-end", "233.252.0.9", "imputed-bw", "1000")
ctl("acl", "1", "add", "dynamic", "key", "5", "part", "1", "source-prefix", "2001:db8::/96", "preview-length", "30")
ctl("acl", "1", "add", "dynamic", "key", "5", "part", "2", "dest-start-prefix", "ff0e::db8:0:0")
ctl("acl", "2", "add", "static", "key", "9", "source", "198.51.100.7", "dest-start", "233.252.0.20",
    "dest-end", "233.252.0.20")
ctl("vlan", "1", "add", "100")
ctl("vlan", "1", "switch", "200", "300")
ctl("mvlan", "add", "400")
ctl("fwd", "add", "key-a", "3", "vlan", "100", "group", "239.2.2.2")
ctl("port", "1", "show")
ctl("port", "2", "subscriptions")
ctl("acl", "1", "show")
ctl("vlan", "1", "pairs")
ctl("fwd", "groups")
control("dump")
control("stats")
control("leave", "--port", "1", "--vlan", "100", "--group", "239.1.1.1", "--client", "192.168.1.11")

time.sleep(0.2)
svc.terminate()
svc.wait()

out = os.path.join(corpus, "frames")
shutil.rmtree(out, ignore_errors=True)
os.makedirs(out)
with lock:
    # A dump is 15 frames that differ in one word: one is enough for a seed.
    for n, frames in enumerate(sessions):
        seed = b"".join(struct.pack("<H", len(f)) + f for f in frames[:40])
        with open(os.path.join(out, "session%02d" % n), "wb") as f:
            f.write(seed)

out = os.path.join(corpus, "state_file")
shutil.rmtree(out, ignore_errors=True)
os.makedirs(out)
shutil.copy(state, os.path.join(out, "filled"))
empty = os.path.join(work, "empty")
svc = subprocess.Popen([daemon, "--socket", os.path.join(work, "e.sock"), "serve", "--state", empty],
                       stderr=subprocess.DEVNULL)
while not os.path.exists(os.path.join(work, "e.sock")):
    time.sleep(0.02)
for t in ("1", "0"):  # a change, and back to the state of a fresh module
    subprocess.run([daemon, "--socket", os.path.join(work, "e.sock"), "onu-type", t], check=True)
svc.terminate()
svc.wait()
shutil.copy(empty, os.path.join(out, "empty"))
shutil.rmtree(work)
print("frames: %d sessions; state_file: 2 files" % len(sessions))
