"""The live view in a real browser (Debian's chromium, headless, through chromedriver):
the page shows a robot that a client drives, and says so when robot-sim is gone.

    view_test.py ROBOT_SIM OUTPUT_DIR

CHROMIUM and CHROMEDRIVER name the programs (default: chromium and chromedriver on PATH).
The screenshot goes to OUTPUT_DIR/view.png."""
import json
import math
import os
import shutil
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.support.ui import WebDriverWait

import simclient

ROBOT_SIM = OUTPUT_DIR = None
DEADLINE = 30  # seconds; generous for sanitizer builds


def browser(profile):
    chromium = shutil.which(os.environ.get("CHROMIUM", "chromium"))
    driver = shutil.which(os.environ.get("CHROMEDRIVER", "chromedriver"))
    if not chromium or not driver:
        raise RuntimeError("chromium and chromedriver are needed (scripts/deps.sh installs them; "
                           "CHROMIUM and CHROMEDRIVER name other ones)")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--window-size=1280,800", "--user-data-dir=" + profile):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # chromium refuses to run as root otherwise
    return webdriver.Chrome(service=Service(driver), options=options)


# The colour of the canvas pixel at a point of the room, and the pose the page shows.
PIXEL_AT = """
const [x, y] = arguments;
const c = document.getElementById('world');
const [sx, sy] = window.robotView.worldToScreen(x, y);
const dpr = window.devicePixelRatio || 1;
return Array.from(c.getContext('2d').getImageData(Math.round(sx * dpr), Math.round(sy * dpr), 1, 1).data);
"""
ROBOT_BLUE = (0x1F, 0x6F, 0xEB)  # robot 0's colour on the page


def is_robot_blue(rgba):
    return all(abs(a - b) < 40 for a, b in zip(rgba[:3], ROBOT_BLUE)) and rgba[3] > 200


class View(unittest.TestCase):
    def setUp(self):
        self.profile = tempfile.mkdtemp(prefix="robot-sim-view-")
        self.sim = simclient.Sim(ROBOT_SIM, ["--robots", "2", "--view", "0", "--period", "20"])
        self.driver = browser(self.profile)
        self.wait = WebDriverWait(self.driver, DEADLINE, poll_frequency=0.05)

    def tearDown(self):
        self.driver.quit()
        self.sim.stop()
        shutil.rmtree(self.profile, ignore_errors=True)

    def pose_text(self, port):
        return self.driver.execute_script(
            "const e = document.querySelector('.robot[data-port=\"' + arguments[0] + '\"] .pose');"
            "return e ? e.textContent : null;", port)

    def shown_state(self, port):
        return self.driver.execute_script(
            "const s = window.robotView.state();"
            "return s && s.robots.find(r => r.port === arguments[0]);", port)

    def body_drawn_at(self, x, y, heading):
        """Robot 0's colour half-way behind the centre of a robot there (the heading line
        runs forward from the centre)."""
        back = 100.0
        return is_robot_blue(self.driver.execute_script(
            PIXEL_AT, x - back * math.cos(heading), y - back * math.sin(heading)))

    def test_the_page_shows_a_driven_robot_moving(self):
        self.driver.get(self.sim.view)
        port = self.sim.ports[0]
        self.wait.until(lambda d: self.pose_text(port))
        before = self.pose_text(port)
        self.assertIn("x 0 mm", before)

        client = simclient.Client(port)
        other = simclient.Client(self.sim.ports[1])
        try:
            client.handshake()
            other.handshake()  # its sonar on too, so the picture has rays of both
            self.wait.until(lambda d: self.shown_state(port)["session"] == "open")
            self.assertTrue(self.body_drawn_at(0, 0, 0))
            client.send(simclient.command(simclient.ENABLE, 1))
            client.send(simclient.command(simclient.RVEL, 20))
            client.send(simclient.command(simclient.VEL, 400))
            # The robot gets at least 600 mm away from where it started, as shown.
            self.wait.until(lambda d: math.hypot(self.shown_state(port)["x"],
                                                 self.shown_state(port)["y"]) > 600)
            client.send(simclient.command(simclient.VEL, 0))
            client.send(simclient.command(simclient.RVEL, 0))
            self.wait.until(lambda d: self.shown_state(port)["leftVelocity"] == 0)
            shown = self.shown_state(port)
            self.assertNotEqual(self.pose_text(port), before)
            self.assertIn("x %.0f mm" % shown["x"], self.pose_text(port))
            self.assertIn("client", self.pose_text(port) + self.driver.find_element(
                "css selector", '.robot[data-port="%d"] .flags' % port).text)
            # The drawing moved with it: robot 0's disc is where the pose says, and gone
            # from the start, where only the trail remains.
            self.assertTrue(self.body_drawn_at(shown["x"], shown["y"], shown["heading"]))
            self.assertFalse(self.body_drawn_at(0, 0, 0))
            self.assertTrue(shown["sonar"] and len(shown["sonarRange"]) == 16)
            events = self.driver.find_element("id", "events").text
            self.assertIn("open", events)
            os.makedirs(OUTPUT_DIR, exist_ok=True)
            self.driver.save_screenshot(os.path.join(OUTPUT_DIR, "view.png"))
        finally:
            client.close()
            other.close()

    def test_zoom_and_pan_move_the_picture(self):
        self.driver.get(self.sim.view)
        self.wait.until(lambda d: self.pose_text(self.sim.ports[0]))
        where = lambda x, y: self.driver.execute_script(
            "return window.robotView.worldToScreen(arguments[0], arguments[1]);", x, y)
        metre = lambda: where(1000, 0)[0] - where(0, 0)[0]
        before = metre()
        self.driver.find_element("id", "zoomIn").click()
        self.assertAlmostEqual(metre(), 1.25 * before, places=3)
        origin = where(0, 0)
        canvas = self.driver.find_element("id", "world")
        ActionChains(self.driver).move_to_element(canvas).click_and_hold() \
            .move_by_offset(120, 40).release().perform()
        moved = where(0, 0)
        self.assertAlmostEqual(moved[0] - origin[0], 120, delta=1)
        self.assertAlmostEqual(moved[1] - origin[1], 40, delta=1)
        self.driver.find_element("id", "fit").click()
        self.assertAlmostEqual(metre(), before, places=3)

    def open_stream(self):
        """/api/events, once a stream is free (closed ones are noticed at their next write)."""
        deadline = time.monotonic() + DEADLINE
        while True:
            try:
                return urllib.request.urlopen(self.sim.view + "api/events", timeout=DEADLINE)
            except urllib.error.HTTPError as e:
                if e.code != 503 or time.monotonic() > deadline:
                    raise
            time.sleep(0.05)

    def test_api_state_is_the_documented_json(self):
        # Event streams are limited, so that the page and the state stay served.
        streams = [urllib.request.urlopen(self.sim.view + "api/events", timeout=10)
                   for _ in range(8)]
        try:
            with self.assertRaises(urllib.error.HTTPError) as refused:
                urllib.request.urlopen(self.sim.view + "api/events", timeout=10)
            self.assertEqual(refused.exception.code, 503)
            urllib.request.urlopen(self.sim.view + "api/state", timeout=10).close()
        finally:
            for stream in streams:
                stream.close()
        client = simclient.Client(self.sim.ports[0])
        try:
            client.handshake()  # sonar on
            client.send(simclient.command(simclient.ENABLE, 1))
            client.send(simclient.command(simclient.RVEL, 90))
            # A quarter turn, as the event stream shows it: the heading in radians,
            # counter-clockwise.
            with self.open_stream() as events:
                for line in events:
                    if line.startswith(b"data: ") and \
                            json.loads(line[6:])["robots"][0]["heading"] >= math.pi / 2:
                        break
            state = json.load(urllib.request.urlopen(self.sim.view + "api/state", timeout=10))
            robot0 = state["robots"][0]
            client.send(simclient.command(simclient.RVEL, 0))
        finally:
            client.close()
        self.assertGreaterEqual(robot0["heading"], math.pi / 2)
        self.assertLessEqual(robot0["heading"], math.pi)
        self.assertEqual([r["port"] for r in state["robots"]], self.sim.ports)
        keys = {"port", "connected", "peer", "session", "x", "y", "heading", "motors", "sonar",
                "sound", "battery", "leftVelocity", "rightVelocity", "stall", "sonarRange"}
        for r in state["robots"]:
            self.assertEqual(set(r), keys)
        self.assertEqual((robot0["connected"], robot0["session"], robot0["motors"]),
                         (True, "open", True))
        # Turning on the spot at 90 deg/s: the wheels at -+ 90 deg/s * 165 mm.
        self.assertEqual((robot0["leftVelocity"], robot0["rightVelocity"]), (-259, 259))
        self.assertEqual(len(robot0["sonarRange"]), 16)
        robot1 = state["robots"][1]
        self.assertEqual((robot1["connected"], robot1["peer"], robot1["sonarRange"]),
                         (False, None, []))
        self.assertEqual((robot1["x"], robot1["y"]), (0, -700))  # mm, the room's frame
        self.assertEqual(state["world"]["room"],
                         {"minX": -3000, "maxX": 3000, "minY": -2000, "maxY": 2000})
        self.assertEqual(len(state["world"]["sonarMounts"]), 16)
        self.assertIn("open", [e["event"] for e in state["events"]])
        for path in ("nothing/here", "api/state/x"):
            with self.assertRaises(urllib.error.HTTPError) as refused:
                urllib.request.urlopen(self.sim.view + path, timeout=10)
            self.assertEqual(refused.exception.code, 404)

    def test_the_page_says_when_it_cannot_reach_robot_sim(self):
        self.driver.get(self.sim.view)
        self.wait.until(lambda d: d.find_element("id", "link").text == "live")
        banner = self.driver.find_element("id", "offline")
        self.assertFalse(banner.is_displayed())
        self.assertEqual(self.sim.stop(), 0)
        self.wait.until(lambda d: banner.is_displayed())
        self.assertIn("Cannot reach robot-sim", banner.text)
        self.assertEqual(self.driver.find_element("id", "link").text, "offline")


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    ROBOT_SIM, OUTPUT_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
