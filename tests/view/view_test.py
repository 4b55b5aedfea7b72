"""The live view in a real browser (Debian's chromium, headless, through chromedriver):
the page shows a robot that a client drives, the walls and obstacles of a world file and a
robot that stalled against another, and says so when robot-sim is gone.

    view_test.py ROBOT_SIM WORLDS_DIR OUTPUT_DIR

CHROMIUM and CHROMEDRIVER name the programs (default: chromium and chromedriver on PATH).
The screenshots go to OUTPUT_DIR: view.png (sim/worlds/office.json with three robots, the
one in sim/README.md) and view-room.png (the default room)."""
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

ROBOT_SIM = WORLDS_DIR = OUTPUT_DIR = None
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
OBSTACLE_GREY = (0xC3, 0xCA, 0xD6)
WALL_DARK = (0x1D, 0x24, 0x30)
FLOOR_WHITE = (0xFF, 0xFF, 0xFF)


def is_colour(rgba, colour):
    return all(abs(a - b) < 40 for a, b in zip(rgba[:3], colour)) and rgba[3] > 200


def is_robot_blue(rgba):
    return is_colour(rgba, ROBOT_BLUE)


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
            self.driver.save_screenshot(os.path.join(OUTPUT_DIR, "view-room.png"))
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


class WorldView(unittest.TestCase):
    """sim/worlds/office.json with three robots, one for each of its start poses."""

    def setUp(self):
        self.profile = tempfile.mkdtemp(prefix="robot-sim-view-")
        self.world_file = os.path.join(WORLDS_DIR, "office.json")
        with open(self.world_file) as f:
            self.world = json.load(f)
        self.sim = simclient.Sim(ROBOT_SIM, ["--world", self.world_file, "--robots", "3",
                                             "--view", "0", "--period", "20"])
        self.driver = browser(self.profile)
        self.wait = WebDriverWait(self.driver, DEADLINE, poll_frequency=0.05)
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        self.driver.quit()
        self.sim.stop()
        shutil.rmtree(self.profile, ignore_errors=True)

    def state(self):
        return json.load(urllib.request.urlopen(self.sim.view + "api/state", timeout=10))

    def pixel(self, x, y):
        return self.driver.execute_script(PIXEL_AT, x, y)

    def test_walls_obstacles_and_a_robot_stalled_against_another(self):
        state = self.state()
        # The file's walls and obstacles as they are, and the robots at its start poses in
        # the world's frame.
        self.assertEqual(state["world"]["walls"], self.world["walls"])
        self.assertEqual(state["world"]["obstacles"], self.world["obstacles"])
        self.assertEqual(state["world"]["room"],
                         {"minX": -2000, "maxX": 8000, "minY": -3000, "maxY": 3000})
        for robot, start in zip(state["robots"], self.world["starts"]):
            self.assertAlmostEqual(robot["x"], start["x"], places=6)
            self.assertAlmostEqual(robot["y"], start["y"], places=6)
            self.assertAlmostEqual(math.degrees(robot["heading"]) % 360, start["th"] % 360,
                                   places=6)
            self.assertFalse(robot["stall"])

        self.driver.get(self.sim.view)
        self.wait.until(lambda d: d.execute_script("return window.robotView.state() !== null"))
        # Drawn: the obstacles filled, the walls dark (the inner wall with its door open),
        # the floor white.
        for o in self.world["obstacles"]:
            centre = ((o["min"][0] + o["max"][0]) / 2, (o["min"][1] + o["max"][1]) / 2)
            self.assertTrue(is_colour(self.pixel(*centre), OBSTACLE_GREY), centre)
        self.assertTrue(is_colour(self.pixel(4000, 1500), WALL_DARK))
        self.assertTrue(is_colour(self.pixel(4000, 0), FLOOR_WHITE))
        self.assertTrue(is_colour(self.pixel(3000, -1000), FLOOR_WHITE))

        # Every robot's sonar on; robot 1 (at 0, -1500 facing +y) drives into robot 0's body
        # and stalls there, 420 mm from its centre.
        for port in self.sim.ports:
            client = simclient.Client(port)
            self.clients.append(client)
            client.handshake()
        mover = self.clients[1]
        mover.send(simclient.command(simclient.ENABLE, 1))
        mover.send(simclient.command(simclient.VEL, 1000))  # 1.08 m, within the watchdog's 2 s
        # Read in one go: the page replaces the flags with every state.
        bad_flags = ("return Array.from(document.querySelectorAll("
                     "'.robot[data-port=\"' + arguments[0] + '\"] .flags span.bad'),"
                     " e => e.textContent);")
        self.wait.until(lambda d: d.execute_script(bad_flags, self.sim.ports[1]) == ["stalled"])
        robot1 = self.state()["robots"][1]
        self.assertTrue(robot1["stall"])
        self.assertAlmostEqual(robot1["x"], 0, delta=1e-3)
        self.assertAlmostEqual(robot1["y"], -420, delta=1e-3)
        self.assertEqual(robot1["leftVelocity"], 0)
        self.assertFalse(self.state()["robots"][0]["stall"])
        # Robot 0's right-hand sonar meets robot 1's body, not the wall behind it.
        self.wait.until(lambda d: len(self.state()["robots"][0]["sonarRange"]) == 16)
        self.assertLess(self.state()["robots"][0]["sonarRange"][7], 200)
        os.makedirs(OUTPUT_DIR, exist_ok=True)
        self.driver.save_screenshot(os.path.join(OUTPUT_DIR, "view.png"))


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    ROBOT_SIM, WORLDS_DIR, OUTPUT_DIR = sys.argv[1], sys.argv[2], sys.argv[3]
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)
