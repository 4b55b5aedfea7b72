#!/usr/bin/python3
"""Drives a square: four times MOVE one side, then HEAD to the next corner's heading.

    python3 examples/python/square.py --port 8101 --side 1000
"""
import argparse
import math

import aria


def wait_until(robot, done, seconds=30):
    """The first status for which done(status) holds; TimeoutError after `seconds`."""
    for _ in range(int(seconds * 50)):
        s = robot.wait_for_status(1)
        if s is not None and done(s):
            return s
    raise TimeoutError("the robot did not get there")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=8101)
    p.add_argument("--side", type=float, default=1000, help="mm")
    a = p.parse_args()
    # Each MOVE and HEAD is waited for, not renewed: the dead-man would cut a long side short.
    with aria.connect(a.host, a.port, motion_timeout=0) as robot:
        robot.enable_motors()
        for corner in range(4):
            start = robot.status
            robot.move(a.side)
            s = wait_until(robot, lambda s: not s.moving and math.hypot(
                s.x - start.x, s.y - start.y) > a.side - 20)
            heading = (corner + 1) * 90 % 360
            robot.set_heading(heading)
            target = math.radians(heading if heading <= 180 else heading - 360)
            s = wait_until(robot, lambda s: not s.moving and abs(
                math.remainder(s.heading - target, 2 * math.pi)) < 0.02)
            print(f"corner {corner + 1}: x={s.x:.0f} mm y={s.y:.0f} mm "
                  f"heading={math.degrees(s.heading):.0f} deg")


if __name__ == "__main__":
    main()
