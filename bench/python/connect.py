#!/usr/bin/python3
"""Connect time of aria.connect (Python) beside the C++ library's and a minimal pure-Python
client's, against one robot-sim; then the cost of delivering a status packet to a Python
callback. Medians (p50) over connects taken in turns (C++, Python, pure Python, again), so a
drifting machine skews none of them.

    bench/python/connect.py build/release [runs]

needs the build's python package and bench_connect_cpp (ROBOT_PYTHON, ROBOT_BENCH).
"""
import os
import statistics
import subprocess
import sys
import threading
import time

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release")
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 200
sys.path.insert(0, os.path.join(build, "python"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import aria  # noqa: E402
import minimal_client  # noqa: E402
from aria.sim import RobotSim  # noqa: E402

CPP = os.path.join(build, "bench", "python", "bench_connect_cpp")


def p(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


def python_connect(port):
    start = time.perf_counter()
    robot = aria.connect(port=port)
    took = time.perf_counter() - start
    robot.close()
    return took


def pure_connect(port):
    start = time.perf_counter()
    sock = minimal_client.connect(port)
    took = time.perf_counter() - start
    minimal_client.close(sock)
    return took


class CppConnects:
    """bench_connect_cpp kept running: one connect per request, between Python's."""

    def __init__(self, port):
        self.p = subprocess.Popen([CPP, str(port)], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)

    def __call__(self):
        self.p.stdin.write("\n")
        self.p.stdin.flush()
        return int(self.p.stdout.readline()) / 1e6

    def close(self):
        self.p.stdin.close()
        self.p.wait()


def main():
    with RobotSim(binary=os.path.join(build, "sim", "robot-sim")) as sim:
        py, cpp, pure = [], [], []
        cpp_connect = CppConnects(sim.port)
        for _ in range(5):  # warm-up
            cpp_connect()
            python_connect(sim.port)
            pure_connect(sim.port)
        for _ in range(runs):
            cpp.append(cpp_connect())
            py.append(python_connect(sim.port))
            pure.append(pure_connect(sim.port))
        cpp_connect.close()
        ms = lambda v: "%.3f ms" % (v * 1e3)  # noqa: E731
        print("connect, p50 (p90) over %d runs each:" % len(py))
        print("  C++ library      %s (%s)" % (ms(statistics.median(cpp)), ms(p(cpp, 0.9))))
        print("  aria (Python)    %s (%s)  %.2fx the C++ library" % (
            ms(statistics.median(py)), ms(p(py, 0.9)), statistics.median(py) / statistics.median(cpp)))
        print("  minimal pure-Python client (bench/python/minimal_client.py, no retries or "
              "recovery)  %s (%s)" % (ms(statistics.median(pure)), ms(p(pure, 0.9))))

    # Delivery: from the packet's arrival (Status.received, stamped by the library) to the
    # Python callback running, at robot-sim's fastest period.
    with RobotSim(binary=os.path.join(build, "sim", "robot-sim"), options=["--period", "10"]) as sim:
        with aria.connect(port=sim.port) as robot:
            lags, done = [], threading.Event()

            def on_status(s):
                lags.append(time.monotonic() - s.received)
                if len(lags) >= 1000:
                    done.set()

            handle = robot.on_status(on_status)
            done.wait(60)
            handle.remove()
            n = 20000
            start = time.perf_counter()
            for _ in range(n):
                robot.status
            per_read = (time.perf_counter() - start) / n
        us = lambda v: "%.1f us" % (v * 1e6)  # noqa: E731
        print("status callback, packet arrival to Python callback: p50 %s, p99 %s over %d packets"
              % (us(statistics.median(lags)), us(p(lags, 0.99)), len(lags)))
        print("robot.status read: %s per read" % us(per_read))


if __name__ == "__main__":
    main()
