"""robot-sim --replay with --view in a real browser: the page draws the recorded robot where
its replayed status packets put it, as the replay plays to a client.

    replay_view_test.py ROBOT_SIM OUTPUT_DIR

The screenshot view-replay.png goes to OUTPUT_DIR."""
import json
import os
import shutil
import struct
import sys
import tempfile
import unittest

from selenium.webdriver.support.ui import WebDriverWait

import simclient
from view_test import DEADLINE, PIXEL_AT, browser, is_robot_blue

ROBOT_SIM = OUTPUT_DIR = None


def status_body(x_mm, velocity):
    """A status packet's body through DIGOUT: moving along +x, motors on, no sonar."""
    return bytes([0x33]) + struct.pack("<HHhhhBHhHBB", x_mm, 0, 0, velocity, velocity, 130, 0, 0,
                                       0x0001, 0, 0) + bytes(5)


def recording(path):
    """A robot driven 1500 mm along +x in 3 s, then silent (the link stays open)."""
    def line(t, direction, data):
        return {"t": t, "dir": direction, "kind": "packet", "hex": data.hex(" ").upper()}
    identity = simclient.frame(b"\x02robot-rec\x00Wheeled\x00diff-2\x00")
    lines = [{"format": "robot-record", "version": 1}, {"t": 0.1, "event": "connect"}]
    for step, t in ((0, 0.11), (1, 0.12), (2, 0.13)):
        lines.append(line(t, "c2r", simclient.command(step)))
        lines.append(line(t + 0.001, "r2c", identity if step == 2 else simclient.command(step)))
    lines.append(line(0.2, "c2r", simclient.command(simclient.OPEN)))
    for k in range(31):
        lines.append(line(0.2 + 0.1 * k, "r2c", simclient.frame(status_body(50 * k, 500))))
    with open(path, "w") as f:
        f.write("".join(json.dumps(l) + "\n" for l in lines))


class ReplayView(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="robot-sim-replay-")
        self.file = os.path.join(self.dir, "drive.jsonl")
        recording(self.file)
        self.sim = simclient.Sim(ROBOT_SIM, ["--replay", self.file, "--view", "0"])
        self.driver = browser(os.path.join(self.dir, "profile"))
        self.wait = WebDriverWait(self.driver, DEADLINE, poll_frequency=0.05)

    def tearDown(self):
        self.driver.quit()
        self.sim.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def shown(self):
        return self.driver.execute_script(
            "const s = window.robotView.state(); return s && s.robots[0];")

    def test_the_page_follows_the_recorded_robot_as_it_is_replayed(self):
        self.driver.get(self.sim.view)
        self.wait.until(lambda d: self.shown() and self.shown()["name"] == "robot-rec")
        self.assertFalse(self.shown()["connected"])
        client = simclient.Client(self.sim.ports[0])
        try:
            client.handshake()
            self.wait.until(lambda d: self.shown()["connected"] and self.shown()["x"] > 0)
            moving = self.shown()
            self.assertLess(moving["x"], 1500)
            self.assertEqual(moving["leftVelocity"], 500)
            self.wait.until(lambda d: self.shown()["x"] == 1500)
            # Drawn there (robot 0's colour just behind its centre).
            self.wait.until(lambda d: is_robot_blue(d.execute_script(PIXEL_AT, 1400, 0)))
            self.driver.save_screenshot(os.path.join(OUTPUT_DIR, "view-replay.png"))
        finally:
            client.close()
        self.wait.until(lambda d: not self.shown()["connected"])


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    ROBOT_SIM, OUTPUT_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
