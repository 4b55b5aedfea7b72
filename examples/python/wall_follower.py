#!/usr/bin/python3
"""Follows the wall on the robot's right at a set distance, on its sonar (made for
sim/worlds/corridor.json); stops when something is ahead.

    robot-sim --world sim/worlds/corridor.json &   # then:
    python3 examples/python/wall_follower.py --port 8101 --seconds 10
"""
import argparse
import time

import aria

RIGHT = 7          # sonar 7 looks 90 degrees right; it sits 130 mm right of the centre
AHEAD = (3, 4)     # 10 degrees left and right of ahead
SONAR_OFFSET = 130


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=8101)
    p.add_argument("--distance", type=float, default=600, help="mm from the centre to the wall")
    p.add_argument("--speed", type=float, default=300, help="mm/s")
    p.add_argument("--seconds", type=float, default=10)
    a = p.parse_args()
    with aria.connect(a.host, a.port) as robot:  # a hung loop is stopped within 1 s (dead-man)
        robot.enable_motors()
        end = time.monotonic() + a.seconds
        last_print = 0
        while time.monotonic() < end:
            s = robot.wait_for_status(1)
            if s is None:
                continue
            if s.stall_left or s.stall_right:
                print(f"stall at x={s.x:.0f} y={s.y:.0f}")
                return 1
            sonar = s.sonar
            if len(sonar) <= RIGHT or sonar[RIGHT] < 0:
                continue  # not every sonar has reported yet
            if min(sonar[i] for i in AHEAD) < 700:
                robot.stop()
                print(f"something ahead at x={s.x:.0f}")
                break
            error = sonar[RIGHT] + SONAR_OFFSET - a.distance  # > 0: too far from the wall
            robot.set_rotational_velocity(max(-20, min(20, -0.05 * error)))
            robot.set_velocity(a.speed)
            if s.received - last_print >= 1:
                last_print = s.received
                print(f"x={s.x:.0f} y={s.y:.0f} wall={sonar[RIGHT] + SONAR_OFFSET} mm")
        robot.stop()
        s = robot.wait_for_status(1) or robot.status
        print(f"done at x={s.x:.0f} y={s.y:.0f}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
