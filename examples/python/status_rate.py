#!/usr/bin/python3
"""Reads the status at the robot's own rate: each packet once, none missed, none read twice.

    python3 examples/python/status_rate.py --port 8101 --packets 50
"""
import argparse

import aria


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=8101)
    p.add_argument("--packets", type=int, default=50)
    a = p.parse_args()
    with aria.connect(a.host, a.port) as robot:
        first = previous = robot.wait_for_status(5)
        missed = 0
        print(f"#{first.status_packets} battery {first.battery_volts:.1f} V")
        for _ in range(a.packets):
            s = robot.wait_for_status(5)
            missed += s.status_packets - previous.status_packets - 1
            print(f"#{s.status_packets} +{(s.received - previous.received) * 1000:.0f} ms "
                  f"x={s.x:.0f} y={s.y:.0f}")
            previous = s
        seconds = previous.received - first.received
        print(f"{a.packets} packets, {missed} missed, {a.packets / seconds:.1f} per second")


if __name__ == "__main__":
    main()
