#!/usr/bin/python3
"""Drives the way-points of a path file (robot-path's format: the section length, then x y
pairs in metres) with the library's path follower, and says how it ended.

    python3 examples/python/follow_path.py examples/datos.txt --port 8101 --scale 0.7

The way-points are in the robot's odometric frame from where it stands when it connects,
multiplied by --scale. Ctrl-C or SIGTERM closes the robot (CLOSE stops it).
"""
import argparse
import signal
import sys

import aria


def read_path(path, scale):
    """[(x mm, y mm), ...] from a path file; ValueError when it is not one."""
    with open(path) as f:
        numbers = [float(n) for n in f.read().split()]
    if len(numbers) < 3 or len(numbers) % 2 == 0:
        raise ValueError(f"{path}: expected a section length, then x y pairs in metres")
    pairs = numbers[1:]
    return [(pairs[i] * 1000 * scale, pairs[i + 1] * 1000 * scale) for i in range(0, len(pairs), 2)]


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("file")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=8101)
    p.add_argument("--scale", type=float, default=1.0)
    a = p.parse_args()
    try:
        points = read_path(a.file, a.scale)
    except (OSError, ValueError) as e:
        sys.exit(f"follow_path: {e}")
    # SIGTERM as Ctrl-C: the with block closes the robot on the way out.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    with aria.connect(a.host, a.port) as robot:
        robot.enable_motors()
        start = robot.status
        try:
            robot.follow_path([(start.x + x, start.y + y) for x, y in points], wait=True)
            outcome = "reached"
        except aria.MotionError as e:
            outcome = str(e)
        s = robot.status
        print(f"{outcome} at x {s.x:.0f} mm, y {s.y:.0f} mm after {len(points)} way-points")
        return 0 if outcome == "reached" else 1


if __name__ == "__main__":
    sys.exit(main())
