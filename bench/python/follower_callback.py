#!/usr/bin/python3
"""The cost per status packet of a path follower written in Python as a status callback
(pure pursuit as the library's, VEL and RVEL sent from the callback), against robot-sim,
beside which bench/aria/bench_follower gives the library's own follower's cost in C++.

    PYTHONPATH=build/release/python ROBOT_SIM=build/release/sim/robot-sim \\
      /usr/bin/python3 bench/python/follower_callback.py --packets 2000

Prints the median and the 99th percentile of the callback's time (the step alone, and the
step with its two sends).
"""
import argparse
import math
import statistics
import threading
import time

import aria
from aria.sim import RobotSim

PATH = [(1000.0, 0.0), (1000.0, 1000.0), (0.0, 1000.0), (0.0, 0.0)]


def pursuit(path, s, look=300.0, vmax=300.0, wmax=math.radians(60)):
    """(mm/s, deg/s) towards the path point nearest `look` mm ahead of the robot."""
    best = None
    for ax, ay in path:
        d = math.hypot(ax - s.x, ay - s.y)
        if d >= look and (best is None or d < best[0]):
            best = (d, ax, ay)
    if best is None:
        return 0.0, 0.0
    _, tx, ty = best
    c, sn = math.cos(s.heading), math.sin(s.heading)
    xr = c * (tx - s.x) + sn * (ty - s.y)
    yr = -sn * (tx - s.x) + c * (ty - s.y)
    if abs(math.atan2(yr, xr)) > math.radians(60):
        return 0.0, math.degrees(math.copysign(wmax, yr))
    k = 2 * yr / (xr * xr + yr * yr)
    v = min(vmax, wmax / abs(k)) if k else vmax
    return v, math.degrees(max(-wmax, min(wmax, v * k)))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--packets", type=int, default=2000)
    p.add_argument("--period", type=int, default=10, help="robot-sim's ms between packets")
    a = p.parse_args()
    step_ns, total_ns = [], []
    done = threading.Event()
    with RobotSim(options=("--period", str(a.period))) as sim, aria.connect(port=sim.port) as robot:
        robot.enable_motors()

        def on_status(s):
            t0 = time.perf_counter_ns()
            v, w = pursuit(PATH, s)
            t1 = time.perf_counter_ns()
            robot.set_velocity(v)
            robot.set_rotational_velocity(w)
            t2 = time.perf_counter_ns()
            step_ns.append(t1 - t0)
            total_ns.append(t2 - t0)
            if len(total_ns) >= a.packets:
                done.set()

        with robot.on_status(on_status):
            if not done.wait(a.packets * a.period / 1000 * 5 + 30):
                raise SystemExit("follower_callback: too few status packets")
        robot.stop()

    def q(v, f):
        return sorted(v)[min(len(v) - 1, int(len(v) * f))] / 1000

    print(f"{len(total_ns)} packets, Python callback: step median {statistics.median(step_ns) / 1000:.1f} us"
          f" p99 {q(step_ns, 0.99):.1f} us; step + VEL + RVEL median {statistics.median(total_ns) / 1000:.1f} us"
          f" p99 {q(total_ns, 0.99):.1f} us")


if __name__ == "__main__":
    main()
