#!/usr/bin/python3
"""Figures for robot-sim's Foxglove server and robot-record's MCAP export (a measurement, not
a test):

  - robot-sim's CPU time and the status period's p99 at a client, with 35 robots each held
    and driven by a client, and 3 Foxglove clients subscribed to everything; the same with 3
    view event streams (/api/events, what a page reads) instead;
  - robot-record export of an hour of recording (generated from a real short one, tiled), with
    each --profile (foxglove, ros2): seconds, and the MCAP file's size against the JSON lines'.

    bench/foxglove.py BUILD_DIR [SECONDS] [export]   (default build/release, 10 s per CPU
                                                     figure; export: that figure only)

Needs node and the Foxglove tests' npm packages (ctest -R Foxglove.NpmCi in BUILD_DIR)."""
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "view"))
import simclient  # noqa: E402

here = os.path.dirname(os.path.abspath(__file__))
build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
robot_sim = os.path.join(build, "sim", "robot-sim")
robot_record = os.path.join(build, "sim", "record", "robot-record")
node_modules = os.path.join(build, "tests", "foxglove", "npm", "node_modules")
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_time(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def p99(values):
    values = sorted(values)
    return values[int(0.99 * (len(values) - 1))]


def fleet(kind):
    """35 robots driven by their clients, and 3 readers of `kind` ("foxglove" or "view")."""
    sim = simclient.Sim(robot_sim, ["--robots", "35", "--view", "0", "--foxglove", "0"])
    readers = []
    try:
        # The view's line may come before the Foxglove server's.
        while b"\n" not in sim.err.partition(b"foxglove on ws://")[2]:
            sim.err += os.read(sim.proc.stderr.fileno(), 4096)
        url = "ws://" + sim.view.split("//")[1].split(":")[0] + ":" + \
            sim.err.decode().split("foxglove on ws://")[1].split(":")[1].split("\n")[0]
        clients = [simclient.Client(p) for p in sim.ports]
        for c in clients:
            c.handshake()
            c.send(simclient.command(simclient.ENABLE, 1))
            c.send(simclient.command(simclient.RVEL, 30))
            c.send(simclient.command(simclient.VEL, 100))
        status = simclient.StatusReader(clients[0])
        for _ in range(3):
            if kind == "foxglove":
                p = subprocess.Popen(["node", os.path.join(here, "foxglove-client.js"), url],
                                     stdout=subprocess.PIPE, text=True,
                                     env=dict(os.environ, NODE_PATH=node_modules))
                assert p.stdout.readline().strip() == "subscribed"
                readers.append(p)
            else:
                readers.append(urllib.request.urlopen(sim.view + "api/events", timeout=10))
        if kind == "view":
            def drain(r):
                try:
                    while r.read(65536):
                        pass
                except Exception:
                    pass
            for r in readers:
                threading.Thread(target=drain, args=(r,), daemon=True).start()
        stop = threading.Event()

        def pulse():
            while not stop.wait(0.5):
                for c in clients:
                    c.send(simclient.command(0))
        threading.Thread(target=pulse, daemon=True).start()
        time.sleep(1)
        before, t0 = cpu_time(sim.proc.pid), time.monotonic()
        time.sleep(seconds)
        used, wall = cpu_time(sim.proc.pid) - before, time.monotonic() - t0
        stop.set()
        arrivals = [t for t, _ in status.since(t0)]
        gaps = [(b - a) * 1000 for a, b in zip(arrivals, arrivals[1:])]
        counts = []
        for r in readers:
            if kind == "foxglove":
                r.send_signal(signal.SIGTERM)
                out = r.communicate(timeout=10)[0]
                counts.append(out.strip().split()[-1])
        status.stop()
        print("35 robots, 3 %s readers: robot-sim CPU %.1f%% of one core; status period p99 %.1f ms"
              " (n=%d)%s" % (kind, 100 * used / wall, p99(gaps), len(gaps),
                             ("; messages per reader " + ", ".join(counts)) if counts else ""))
    finally:
        for r in readers:
            if isinstance(r, subprocess.Popen) and r.poll() is None:
                r.kill()
        sim.stop()


def export_hour():
    """A real recording of a few seconds, its packet lines tiled to an hour, exported."""
    # The hour's files take about 100 MB: gone with the run, whatever its end.
    with tempfile.TemporaryDirectory(prefix="robot-record-bench-") as tmp:
        export_hour_in(tmp)


def export_hour_in(tmp):
    sim = simclient.Sim(robot_sim, ["--view", "0"])
    rec = subprocess.Popen([robot_record, "--listen", "0", "--to", "127.0.0.1:%d" % sim.ports[0],
                            "--out", os.path.join(tmp, "short.jsonl")],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    port = int(rec.stdout.readline())
    c = simclient.Client(port)
    c.handshake()
    c.send(simclient.command(simclient.VEL, 100))
    for _ in range(30):
        c.status()
        c.send(simclient.command(0))
    c.close()
    time.sleep(0.5)
    rec.send_signal(signal.SIGTERM)
    rec.wait()
    sim.stop()
    lines = open(os.path.join(tmp, "short.jsonl")).read().splitlines()
    header, body = lines[0], [json.loads(x) for x in lines[1:] if '"dir"' in x]
    span = body[-1]["t"] - body[0]["t"] + 0.1
    hour = os.path.join(tmp, "hour.jsonl")
    with open(hour, "w") as f:
        f.write(header + "\n")
        offset = 0.0
        while offset < 3600:
            for x in body:
                y = dict(x)
                y["t"] = round(x["t"] - body[0]["t"] + offset, 6)
                f.write(json.dumps(y, separators=(",", ":")) + "\n")
            offset += span
    for profile in ("foxglove", "ros2"):
        out = os.path.join(tmp, "hour-%s.mcap" % profile)
        t = time.monotonic()
        subprocess.run([robot_record, "export", hour, out, "--profile", profile], check=True)
        took = time.monotonic() - t
        print("export of an hour (%d lines), --profile %s: %.1f s; JSON lines %.1f MB, MCAP %.1f MB"
              " (%.2fx)" % (sum(1 for _ in open(hour)), profile, took, os.path.getsize(hour) / 1e6,
                            os.path.getsize(out) / 1e6, os.path.getsize(out) / os.path.getsize(hour)))


if __name__ == "__main__":
    if "export" not in sys.argv[3:]:
        fleet("foxglove")
        fleet("view")
    export_hour()
