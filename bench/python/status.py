#!/usr/bin/python3
"""Status delivery into Python beside C++: on_status against addStatusCB (latency from the
packet's arrival, stamped by the library, to the callback; CPU of the process per packet) at
100 and 1000 packets/s (robot-sim --period 10 and 1), wait_for_status against waitForStatus
(arrival to return), and a CPU-bound Python thread's speed with a robot connected (1000
packets/s, a callback on) against none. Repetitions in turns (C++, Python, random order),
medians of their medians with min/max.

    bench/python/status.py [BUILD_DIR] [REPETITIONS] [PACKETS]   (build/bench, 7, 1000)

needs the build's python package and bench_status_cpp (ROBOT_PYTHON, ROBOT_BENCH).
"""
import os
import random
import statistics
import subprocess
import sys
import threading
import time

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/bench")
reps = int(sys.argv[2]) if len(sys.argv) > 2 else 7
packets = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
sys.path.insert(0, os.path.join(build, "python"))

import aria  # noqa: E402
from aria.sim import RobotSim  # noqa: E402

CPP = os.path.join(build, "bench", "python", "bench_status_cpp")


# Both sides read the clock first, before any bookkeeping, and call it directly: the C++
# side's steady_clock::now() needs no lookup, so the Python side holds time.monotonic in a
# local rather than looking up the module and its attribute on caches gone cold.
def python_callback(robot, n):
    lags, done = [], threading.Event()
    now = time.monotonic

    def on_status(s):
        t = now()
        if len(lags) < n:
            lags.append(t - s.received)
            if len(lags) == n:
                done.set()

    cpu = time.process_time()
    handle = robot.on_status(on_status)
    if not done.wait(120):
        sys.exit("on_status: too few packets")
    handle.remove()
    cpu = time.process_time() - cpu
    return statistics.median(lags) * 1e6, cpu / n * 1e6


def python_wait(robot, n):
    lags = []
    now = time.monotonic
    cpu = time.process_time()
    while len(lags) < n:
        s = robot.wait_for_status(10)
        t = now()
        lags.append(t - s.received)
    cpu = time.process_time() - cpu
    return statistics.median(lags) * 1e6, cpu / n * 1e6


def spin(seconds):
    """Loop iterations per second of a CPU-bound Python thread."""
    count, end = 0, time.perf_counter() + seconds
    while time.perf_counter() < end:
        for _ in range(1000):
            pass
        count += 1
    return count / seconds


def summary(values, digits=1):
    return "min %.*f median %.*f max %.*f" % (digits, min(values), digits, statistics.median(values),
                                              digits, max(values))


def main():
    for period in (10, 1):
        # One robot-sim each: a robot-sim serves one client at a time.
        options = ["--period", str(period)]
        sim_binary = os.path.join(build, "sim", "robot-sim")
        with RobotSim(binary=sim_binary, options=options) as sim, \
                RobotSim(binary=sim_binary, options=options) as cpp_sim:
            cpp = subprocess.Popen([CPP, str(cpp_sim.port)], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, text=True)

            def cpp_measure(what, n):
                cpp.stdin.write("%s %d\n" % (what, n))
                cpp.stdin.flush()
                lag, cpu = cpp.stdout.readline().split()
                return float(lag), float(cpu)

            with aria.connect(port=sim.port) as robot:
                cases = {"cpp callback": lambda n: cpp_measure("callback", n),
                         "py callback": lambda n: python_callback(robot, n),
                         "cpp wait": lambda n: cpp_measure("wait", n),
                         "py wait": lambda n: python_wait(robot, n)}
                results = {name: [] for name in cases}
                for name in cases:  # warm-up
                    cases[name](max(10, packets // 20))
                for _ in range(reps):
                    for name in random.sample(list(cases), len(cases)):
                        results[name].append(cases[name](packets))
            cpp.stdin.close()
            cpp.wait()
        rate = 1000 // period
        for what in ("callback", "wait"):
            c, p = results["cpp " + what], results["py " + what]
            cl, pl = [r[0] for r in c], [r[0] for r in p]
            cc, pc = [r[1] for r in c], [r[1] for r in p]
            print("%4d/s %-8s latency us: C++ %s | Python %s | ratio of medians %.2f"
                  % (rate, what, summary(cl), summary(pl),
                     statistics.median(pl) / statistics.median(cl)))
            print("%4d/s %-8s CPU us/packet: C++ %s | Python %s | ratio of medians %.2f"
                  % (rate, what, summary(cc), summary(pc),
                     statistics.median(pc) / statistics.median(cc)))

    # The GIL released while connected: a CPU-bound thread's speed, robot (1000/s, a callback
    # counting packets) against none, in turns.
    with RobotSim(binary=os.path.join(build, "sim", "robot-sim"), options=["--period", "1"]) as sim:
        alone, beside = [], []
        for _ in range(reps):
            alone.append(spin(1.0))
            with aria.connect(port=sim.port) as robot:
                seen = []
                robot.on_status(lambda s: seen.append(1))
                beside.append(spin(1.0))
        ratios = [b / a for a, b in zip(alone, beside)]
        print("CPU-bound Python thread, connected (1000/s, a callback) / alone: %s (goal >= 0.8)"
              % summary(ratios, 2))


if __name__ == "__main__":
    main()
