#!/usr/bin/python3
"""Figures for robot-sim's live view (a measurement, not a test):

  - update rate of the event stream (/api/events) and of the page, states per second;
  - latency from a command sent to a robot to the new state in the event stream, and to the
    new state shown in the page (headless chromium);
  - robot-sim's CPU time with 10 robots driven by 10 clients, the page open, and without;
  - robot-sim's CPU time with 35 robots driving circles, their trails full (2,000 points
    each), two pages open; the size of /api/state then and the time to fetch it.

    bench/view.py BUILD_DIR [SECONDS] [fleet]   (default build/release, 10 s per CPU figure;
                                                 "fleet": the 35-robot figures only)

Uses Debian's python3 with python3-selenium, chromium and chromedriver (scripts/deps.sh)."""
import json
import math
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "view"))
import simclient  # noqa: E402
from view_test import browser  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
cpu_seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
robot_sim = os.path.join(build, "sim", "robot-sim")
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_time(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime


class Stream:
    """Reads /api/events on a thread; keeps (arrival time, state) of every message."""

    def __init__(self, url):
        self.messages = []
        self.response = urllib.request.urlopen(url + "api/events", timeout=10)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        import json
        try:
            for line in self.response:
                if line.startswith(b"data: "):
                    self.messages.append((time.monotonic(), json.loads(line[6:])))
        except Exception:
            pass

    def first_after(self, since, pred, deadline=5.0):
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            for t, state in list(self.messages):
                if t >= since and pred(state):
                    return t
            time.sleep(0.001)
        return None


def percentiles(values):
    values = sorted(values)
    return "median %.1f ms, p95 %.1f ms, max %.1f ms (n=%d)" % (
        statistics.median(values), values[int(0.95 * (len(values) - 1))], values[-1], len(values))


def drive_all(clients, stop, vel=100, rvel=30):
    """Every client turns its robot and keeps its watchdog fed."""
    for c in clients:
        c.send(simclient.command(simclient.ENABLE, 1))
        c.send(simclient.command(simclient.RVEL, rvel))
        c.send(simclient.command(simclient.VEL, vel))
    while not stop.wait(0.5):
        for c in clients:
            c.send(simclient.command(0))  # PULSE


def fleet():
    """35 robots on circles of about 95 mm radius (600 mm/s, 360 deg/s): 30 trail points a
    second each, clear of their neighbours 700 mm away."""
    sim = simclient.Sim(robot_sim, ["--robots", "35", "--view", "0"])
    drivers = []
    try:
        clients = [simclient.Client(p) for p in sim.ports]
        for c in clients:
            c.handshake()
        stop = threading.Event()
        feeder = threading.Thread(target=drive_all, args=(clients, stop, 600, 360), daemon=True)
        feeder.start()
        end = time.monotonic() + 120
        while time.monotonic() < end:
            state = json.load(urllib.request.urlopen(sim.view + "api/state", timeout=10))
            if min(len(r["trail"]) for r in state["robots"]) >= 2000:
                break
            time.sleep(1)
        print("trail points per robot: %d to %d" % (min(len(r["trail"]) for r in state["robots"]),
                                                   max(len(r["trail"]) for r in state["robots"])))
        opened = []
        for _ in range(2):
            profile = tempfile.mkdtemp(prefix="robot-sim-bench-")
            driver = browser(profile)
            driver.set_script_timeout(60)
            driver.get(sim.view)
            opened.append(time.monotonic())
            drivers.append((driver, profile))
        for driver, _ in drivers:
            WebDriverWait(driver, 30).until(
                lambda d: len(d.execute_script("return window.robotView.trail(0);")) >= 1900)
        time.sleep(1)
        before, t0 = cpu_time(sim.proc.pid), time.monotonic()
        time.sleep(cpu_seconds)
        used, wall = cpu_time(sim.proc.pid) - before, time.monotonic() - t0
        for i, (driver, _) in enumerate(drivers):
            print("page %d: %.1f states/s drawn, %d trail fetches after missed messages" % (
                i, driver.execute_script("return window.robotView.messages();") / (
                    time.monotonic() - opened[i]),
                driver.execute_script("return window.robotView.resyncs();")))
        print("robot-sim CPU, 35 robots driven, trails full, two pages open: "
              "%.1f%% of one core (%.2f s in %.1f s)" % (100 * used / wall, used, wall))
        times, size = [], 0
        for _ in range(20):
            t = time.monotonic()
            size = len(urllib.request.urlopen(sim.view + "api/state", timeout=10).read())
            times.append((time.monotonic() - t) * 1000)
        print("/api/state with full trails: %d bytes, fetched in %s" % (size, percentiles(times)))
        stream = Stream(sim.view)
        time.sleep(3)
        sizes = [len(json.dumps(m[1])) for m in stream.messages[1:]]
        stream.response.close()
        print("event stream messages after the first: %.0f bytes on average (n=%d; the first %d)"
              % (statistics.mean(sizes), len(sizes), len(json.dumps(stream.messages[0][1]))))
        stop.set()
        feeder.join()
        for c in clients:
            c.close()
    finally:
        for driver, profile in drivers:
            driver.quit()
            shutil.rmtree(profile, ignore_errors=True)
        sim.stop()


def main():
    if len(sys.argv) > 3 and sys.argv[3] == "fleet":
        fleet()
        return
    sim = simclient.Sim(robot_sim, ["--robots", "10", "--view", "0"])
    profile = tempfile.mkdtemp(prefix="robot-sim-bench-")
    driver = None
    try:
        # Update rate.
        stream = Stream(sim.view)
        time.sleep(5)
        n = len(stream.messages)
        span = stream.messages[-1][0] - stream.messages[0][0]
        print("event stream: %.1f updates/s (%d messages in %.2f s)" % ((n - 1) / span, n, span))

        # Latency: the command's effect (the driven wheel speed) in the stream and on the page.
        client = simclient.Client(sim.ports[0])
        client.handshake()
        client.send(simclient.command(simclient.ENABLE, 1))
        driver = browser(profile)
        driver.get(sim.view)
        driver.execute_script("""
          window.__changes = [];
          const wait = () => {
            const el = document.querySelector('.robot .vel');
            if (!el) return setTimeout(wait, 10);
            new MutationObserver(() => window.__changes.push([Date.now(), el.textContent]))
                .observe(el, {childList: true, characterData: true, subtree: true});
          };
          wait();""")
        time.sleep(1)
        shown0, t0 = driver.execute_script("return window.robotView.messages();"), time.monotonic()
        time.sleep(5)
        shown1, t1 = driver.execute_script("return window.robotView.messages();"), time.monotonic()
        print("page: %.1f states drawn/s" % ((shown1 - shown0) / (t1 - t0)))
        in_stream, in_page = [], []
        for i in range(40):
            # Turning on the spot: robots stop at each other, so robot 0, with neighbours
            # 700 mm away, must not drive off.
            rvel = 10 + i
            speed = math.floor(rvel * math.pi / 180 * 165 + 0.5)  # the right wheel, mm/s
            sent_mono, sent_wall = time.monotonic(), time.time()
            client.send(simclient.command(simclient.RVEL, rvel))
            t = stream.first_after(sent_mono, lambda s: s["robots"][0]["rightVelocity"] == speed)
            if t is not None:
                in_stream.append((t - sent_mono) * 1000)
            text = "wheels %d / %d mm/s" % (-speed, speed)
            end = time.monotonic() + 5
            while time.monotonic() < end:
                hits = [c for c in driver.execute_script("return window.__changes;")
                        if c[1].startswith(text) and c[0] / 1000 >= sent_wall - 0.001]
                if hits:
                    in_page.append(hits[0][0] - sent_wall * 1000)
                    break
                time.sleep(0.005)
            time.sleep(0.2)
        print("command to state in the event stream: " + percentiles(in_stream))
        print("command to state shown in the page:   " + percentiles(in_page))
        client.close()

        # CPU with 10 robots driven, the page open; then with the page closed.
        clients = [simclient.Client(p) for p in sim.ports]
        for c in clients:
            c.handshake()
        stop = threading.Event()
        feeder = threading.Thread(target=drive_all, args=(clients, stop), daemon=True)
        feeder.start()
        for label in ("10 robots driven, page open", "10 robots driven, view on but no page open"):
            if label.endswith("no page open"):
                driver.quit()
                driver = None
                stream.response.close()
                time.sleep(1)
            before, t0 = cpu_time(sim.proc.pid), time.monotonic()
            time.sleep(cpu_seconds)
            used, wall = cpu_time(sim.proc.pid) - before, time.monotonic() - t0
            print("robot-sim CPU, %s: %.1f%% of one core (%.2f s in %.1f s)" %
                  (label, 100 * used / wall, used, wall))
        stop.set()
        feeder.join()
        for c in clients:
            c.close()
        sim.stop()
        fleet()
    finally:
        if driver:
            driver.quit()
        sim.stop()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
