"""The live view in a real browser (Debian's chromium, headless, through chromedriver):
the page shows a robot that a client drives, the walls and obstacles of a world file and a
robot that stalled against another, and says so when robot-sim is gone; its scale, cursor
read-out, fitting, trails, event filter, selecting and following; and what it does to the
world: placing a robot by dragging it, driving one from the keyboard, pausing the physics.

    view_test.py ROBOT_SIM WORLDS_DIR OUTPUT_DIR [CLASS.test_NAME ...]

The names after OUTPUT_DIR pick the cases to run (CTest runs each case on its own).

CHROMIUM and CHROMEDRIVER name the programs (default: chromium and chromedriver on PATH).
The screenshots go to OUTPUT_DIR: view.png (sim/worlds/office.json with three robots, the
one in sim/README.md), view-room.png (the default room), and view-STATE.png for each
state the tests below bring the page into."""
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
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

import simclient

ROBOT_SIM = WORLDS_DIR = OUTPUT_DIR = None
DEADLINE = 60  # seconds; generous for sanitizer builds on a loaded machine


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
    chrome = webdriver.Chrome(service=Service(driver), options=options)
    # A script the page's own work delays (a loaded machine) gets the tests' deadline too.
    chrome.set_script_timeout(DEADLINE)
    chrome.set_page_load_timeout(DEADLINE * 2)
    return chrome


# The colour of the canvas pixel at a point of the room, and the pose the page shows.
PIXEL_AT = """
const [x, y] = arguments;
const c = document.getElementById('world');
const [sx, sy] = window.robotView.worldToScreen(x, y);
const dpr = window.devicePixelRatio || 1;
return Array.from(c.getContext('2d').getImageData(Math.round(sx * dpr), Math.round(sy * dpr), 1, 1).data);
"""
ROBOT_BLUE = (0x00, 0x72, 0xB2)  # robot 0's colour on the page (Okabe-Ito blue)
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
            client.keep_alive()
            other.keep_alive()
            self.wait.until(lambda d: self.shown_state(port)["session"] == "open")
            # Drawn at the next frame the page gets to, which a loaded machine delays.
            self.wait.until(lambda d: self.body_drawn_at(0, 0, 0))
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
        # On free floor up and left of robot 0 (a drag that starts on a robot places it).
        ActionChains(self.driver).move_to_element_with_offset(canvas, -200, -150) \
            .click_and_hold().move_by_offset(120, 40).release().perform()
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
            # Status packets per second over a whole second of the session: --period 20,
            # about 50.
            self.wait.until(lambda d: self.api_state()["robots"][0]["statusPerSecond"] > 25)
            client.send(simclient.command(simclient.RVEL, 0))
        finally:
            client.close()
        self.assertGreaterEqual(robot0["heading"], math.pi / 2)
        self.assertLessEqual(robot0["heading"], math.pi)
        self.assertEqual([r["port"] for r in state["robots"]], self.sim.ports)
        keys = {"port", "name", "connected", "peer", "session", "x", "y", "heading", "motors",
                "sonar", "sound", "battery", "leftVelocity", "rightVelocity", "stall",
                "sonarRange", "stallBits", "odometryOrigin", "lastCommand", "viewDriven",
                "statusPerSecond", "commandsPerSecond", "trail", "trailOldest", "trailFrom"}
        for r in state["robots"]:
            self.assertEqual(set(r), keys)
        self.assertEqual((robot0["connected"], robot0["session"], robot0["motors"]),
                         (True, "open", True))
        # Turning on the spot at 90 deg/s: the wheels at -+ 90 deg/s * 165 mm.
        self.assertEqual((robot0["leftVelocity"], robot0["rightVelocity"]), (-259, 259))
        self.assertEqual(len(robot0["sonarRange"]), 16)
        self.assertEqual((robot0["name"], robot0["lastCommand"], robot0["stallBits"]),
                         ("robot-sim-0", "RVEL 90", 0))
        self.assertEqual(robot0["odometryOrigin"], {"x": 0, "y": 0, "heading": 0})
        self.assertFalse(state["paused"])
        # The trail: whole millimetres, a point per 20 mm, here one, as it turned on the spot.
        self.assertEqual(robot0["trail"], [[0, 0]])
        self.assertEqual((robot0["trailOldest"], robot0["trailFrom"]), (0, 0))
        robot1 = state["robots"][1]
        self.assertEqual((robot1["connected"], robot1["peer"], robot1["sonarRange"]),
                         (False, None, []))
        self.assertEqual((robot1["x"], robot1["y"]), (0, -700))  # mm, the room's frame
        # The world comes apart, once; the state names it by the id that is its ETag.
        self.assertNotIn("world", state)
        with urllib.request.urlopen(self.sim.view + "api/world", timeout=10) as answer:
            world = json.load(answer)
            tag = answer.headers["ETag"]
            self.assertEqual((answer.headers["Content-Type"], answer.headers["X-Content-Type-Options"]),
                             ("application/json", "nosniff"))
        self.assertEqual(tag, '"' + state["worldId"] + '"')
        self.assertEqual(world["room"], {"minX": -3000, "maxX": 3000, "minY": -2000, "maxY": 2000})
        self.assertEqual(len(world["sonarMounts"]), 16)
        again = urllib.request.Request(self.sim.view + "api/world", headers={"If-None-Match": tag})
        with self.assertRaises(urllib.error.HTTPError) as unchanged:
            urllib.request.urlopen(again, timeout=10)
        self.assertEqual(unchanged.exception.code, 304)
        # The page fetched it once and draws from it.
        self.driver.get(self.sim.view)
        self.wait.until(lambda d: self.js(
            "const w = window.robotView.world(); return w && w.id") == state["worldId"])
        self.assertIn("open", [e["event"] for e in state["events"]])
        for path in ("nothing/here", "api/state/x"):
            with self.assertRaises(urllib.error.HTTPError) as refused:
                urllib.request.urlopen(self.sim.view + path, timeout=10)
            self.assertEqual(refused.exception.code, 404)

    # Helpers for the page's tools.
    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def api_state(self):
        return json.load(urllib.request.urlopen(self.sim.view + "api/state", timeout=10))

    def post(self, path, body, headers=None):
        """A write request as the page makes it; (status, answer)."""
        request = urllib.request.Request(
            self.sim.view + path, data=json.dumps(body).encode(), method="POST",
            headers=dict({"Content-Type": "application/json"}, **(headers or {})))
        try:
            with urllib.request.urlopen(request, timeout=10) as r:
                return r.status, json.load(r)
        except urllib.error.HTTPError as e:
            return e.code, json.load(e)

    def shot(self, name):
        os.makedirs(OUTPUT_DIR, exist_ok=True)
        self.driver.save_screenshot(os.path.join(OUTPUT_DIR, "view-%s.png" % name))

    def open_page(self):
        self.driver.get(self.sim.view)
        self.wait.until(lambda d: self.js("return window.robotView.state() !== null"))

    def pointer_at(self, x, y):
        """Actions with the pointer over the point x, y of the room."""
        sx, sy = self.js("return window.robotView.worldToScreen(arguments[0], arguments[1]);",
                         x, y)
        w, h = self.js("const c = document.getElementById('world');"
                       "return [c.clientWidth, c.clientHeight];")
        canvas = self.driver.find_element("id", "world")
        return ActionChains(self.driver).move_to_element_with_offset(
            canvas, round(sx - w / 2), round(sy - h / 2))

    def select(self, index, x, y):
        """Clicks robot `index`, at x, y of the room, until the page has it selected: on a slow
        page a click can land before the robot is drawn there."""
        clicked = [0.0]

        def selected(d):
            if self.js("return window.robotView.selected();") == index:
                return True
            if time.monotonic() - clicked[0] > 1.0:  # no double click, which would follow it
                self.pointer_at(x, y).click().perform()
                clicked[0] = time.monotonic()
            return False
        self.wait.until(selected)

    def metre(self):
        a, b = self.js("const v = window.robotView;"
                       "return [v.worldToScreen(0, 0)[0], v.worldToScreen(1000, 0)[0]];")
        return b - a

    def test_scale_bar_and_cursor_read_out_follow_the_zoom(self):
        self.open_page()
        bar = self.driver.find_element("id", "scaleBar")
        text = self.driver.find_element("id", "scaleText")
        seen = set()
        for _ in range(6):  # the keyboard's + zooms in as the button does
            before = self.metre()
            ActionChains(self.driver).send_keys("+").perform()
            self.assertAlmostEqual(self.metre(), 1.25 * before, places=3)
            # The bar is as long on the screen as its length in the room, 1, 2 or 5 x 10^n.
            label = text.text
            mm = float(label.split()[0]) * (1000 if label.endswith(" m") else 1)
            self.assertIn(mm / 10 ** math.floor(math.log10(mm)), (1, 2, 5))
            self.assertAlmostEqual(bar.size["width"], mm * self.metre() / 1000, delta=2.5)
            self.assertGreaterEqual(bar.size["width"], 78)
            seen.add(label)
        self.assertGreater(len(seen), 1)  # it adapted
        self.shot("zoomed")
        # Arrows pan, F fits again.
        origin = self.js("return window.robotView.worldToScreen(0, 0);")
        ActionChains(self.driver).send_keys(Keys.ARROW_LEFT).perform()
        self.assertGreater(self.js("return window.robotView.worldToScreen(0, 0);")[0], origin[0])
        ActionChains(self.driver).send_keys("f").perform()
        self.assertTrue(self.js("return window.robotView.view().auto;"))
        # Where the pointer is, in mm of the room.
        for x, y in ((-1200, 800), (300, -1500), (2500, 1700)):
            self.pointer_at(x, y).perform()
            shown = self.driver.find_element("id", "cursor").text
            got = [float(v) for v in shown.replace("x ", "").replace(" mm", "").split(", y ")]
            pixel_mm = 1000 / self.metre()
            self.assertAlmostEqual(got[0], x, delta=pixel_mm + 1)
            self.assertAlmostEqual(got[1], y, delta=pixel_mm + 1)

    def room_fits(self):
        return self.js("""
            const v = window.robotView, r = v.world().room, c = document.getElementById('world');
            const a = v.worldToScreen(r.minX, r.maxY), b = v.worldToScreen(r.maxX, r.minY);
            return a[0] >= -1 && a[1] >= -1 && b[0] <= c.clientWidth + 1 && b[1] <= c.clientHeight + 1
                && (b[0] - a[0] > 0.8 * c.clientWidth || b[1] - a[1] > 0.8 * c.clientHeight);""")

    def test_fitted_to_the_window_until_panned_and_a_narrow_window_has_the_list_below(self):
        self.open_page()
        self.assertTrue(self.room_fits())
        for size in ((800, 600), (1100, 500), (1280, 800)):
            self.driver.set_window_size(*size)
            self.wait.until(lambda d: self.room_fits())
        # Panned: a resize keeps the user's view; Fit brings the fitting back.
        ActionChains(self.driver).send_keys(Keys.ARROW_UP).perform()
        scale = self.metre()
        self.driver.set_window_size(900, 700)
        self.wait.until(lambda d: self.js("return document.getElementById('world').clientWidth")
                        < 700)
        self.assertAlmostEqual(self.metre(), scale, places=3)
        self.assertFalse(self.room_fits())
        self.driver.find_element("id", "fit").click()
        self.assertTrue(self.room_fits())
        # Narrow: the list goes below the map, the map still fitted.
        self.driver.set_window_size(600, 900)
        self.wait.until(lambda d: self.js(
            "return document.querySelector('aside').getBoundingClientRect().top >="
            " document.getElementById('world').getBoundingClientRect().bottom - 1"))
        self.wait.until(lambda d: self.room_fits())
        self.shot("narrow")

    def page_trail(self, k):
        return self.js("return window.robotView.trail(arguments[0]);", k)

    def test_trails_are_kept_by_robot_sim_survive_a_reload_and_clear(self):
        self.open_page()
        client = simclient.Client(self.sim.ports[0])
        try:
            client.handshake()
            client.keep_alive()
            client.send(simclient.command(simclient.ENABLE, 1))
            client.send(simclient.command(simclient.RVEL, 40))
            client.send(simclient.command(simclient.VEL, 500))
            # 20 points: about a second at 25 mm between the 20 states a second; the
            # client's pulses keep its watchdog (2 s) off however long the page takes.
            self.wait.until(lambda d: len(self.page_trail(0)) > 20)
            client.send(simclient.command(simclient.VEL, 0))
            client.send(simclient.command(simclient.RVEL, 0))
            self.wait.until(lambda d: self.api_state()["robots"][0]["leftVelocity"] == 0)
            served = self.api_state()["robots"][0]["trail"]
            self.wait.until(lambda d: self.page_trail(0) == served)
            # Points 20 mm or more apart.
            self.assertTrue(all(math.hypot(b[0] - a[0], b[1] - a[1]) >= 19
                                for a, b in zip(served, served[1:])))
            self.driver.refresh()
            self.wait.until(lambda d: self.js("return window.robotView.state() !== null"))
            self.assertEqual(self.page_trail(0), served)
            # A second page shows the same history.
            second = browser(tempfile.mkdtemp(prefix="robot-sim-view-", dir=self.profile))
            try:
                second.get(self.sim.view)
                WebDriverWait(second, DEADLINE, poll_frequency=0.05).until(
                    lambda d: d.execute_script("return window.robotView.trail(0);") == served)
            finally:
                second.quit()
            self.shot("trails")
            self.driver.find_element("id", "clearTrails").click()
            self.wait.until(lambda d: len(self.page_trail(0)) <= 1)
            self.assertLessEqual(len(self.api_state()["robots"][0]["trail"]), 1)
        finally:
            client.close()

    def test_a_page_that_missed_messages_fetches_the_whole_trails_again(self):
        # Messages 20 to 24 of the stream are lost, as for a page too slow for the stream
        # (robot-sim then sends it only the newest state).
        self.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": """
            const Real = window.EventSource;
            window.EventSource = class extends Real {
              set onmessage(f) {
                let n = 0;
                super.onmessage = e => { n++; if (n < 20 || n >= 25) f(e); };
              }
            };"""})
        client = simclient.Client(self.sim.ports[0])
        try:
            client.handshake()
            client.keep_alive()  # driving on, however long the page takes to open
            client.send(simclient.command(simclient.ENABLE, 1))
            client.send(simclient.command(simclient.RVEL, 40))
            client.send(simclient.command(simclient.VEL, 500))
            self.open_page()
            # Driving on until the lost messages had new points.
            self.wait.until(lambda d: self.js("return window.robotView.resyncs();") >= 1)
            client.send(simclient.command(simclient.VEL, 0))
            client.send(simclient.command(simclient.RVEL, 0))
            self.wait.until(lambda d: self.api_state()["robots"][0]["leftVelocity"] == 0)
            served = self.api_state()["robots"][0]["trail"]
            self.assertGreater(len(served), 10)
            self.wait.until(lambda d: self.page_trail(0) == served)
        finally:
            client.close()

    def event_kinds(self):
        return self.js("return Array.from(document.querySelectorAll('#events li'),"
                       " e => e.dataset.kind);")

    def test_the_event_list_hides_pulse_and_filters_by_port_and_kind(self):
        self.open_page()
        clients = [simclient.Client(p) for p in self.sim.ports]
        try:
            for c in clients:
                c.handshake()
            for _ in range(5):
                clients[0].send(simclient.command(simclient.PULSE))
            clients[1].send(simclient.command(simclient.ENABLE, 1))
            self.wait.until(lambda d: "ENABLE" in self.event_kinds())
            self.assertNotIn("PULSE", self.event_kinds())
            self.assertIn("open", self.event_kinds())
            self.driver.find_element("id", "showPulse").click()
            self.wait.until(lambda d: "PULSE" in self.event_kinds())
            from selenium.webdriver.support.ui import Select
            Select(self.driver.find_element("id", "kindFilter")).select_by_value("PULSE")
            self.assertEqual(set(self.event_kinds()), {"PULSE"})
            Select(self.driver.find_element("id", "kindFilter")).select_by_value("")
            Select(self.driver.find_element("id", "portFilter")).select_by_value(
                str(self.sim.ports[1]))
            ports = self.js("return Array.from(document.querySelectorAll('#events li .port'),"
                            " e => e.textContent.split(' ')[1]);")
            self.assertTrue(ports)
            self.assertEqual(set(ports), {str(self.sim.ports[1])})
            self.assertNotIn("PULSE", self.event_kinds())  # robot 1's client sent none
            # Each card shows its robot's rates.
            self.wait.until(lambda d: "status/s" in d.find_element(
                "css selector", '.robot[data-index="0"] .vel').text)
            self.shot("events")
        finally:
            for c in clients:
                c.close()

    def test_a_click_selects_a_robot_and_a_double_click_follows_it(self):
        self.open_page()
        self.pointer_at(0, -700).click().perform()  # robot 1
        self.wait.until(lambda d: self.js("return window.robotView.selected();") == 1)
        card = self.driver.find_element("css selector", '.robot[data-index="1"]')
        self.assertIn("selected", card.get_attribute("class"))
        more = card.find_element("css selector", ".more")
        self.assertTrue(more.is_displayed())
        self.assertIn("stall and bumpers 0x0000", more.text)
        self.assertIn("last command none", more.text)
        self.assertFalse(self.driver.find_element(
            "css selector", '.robot[data-index="0"] .more').is_displayed())
        self.pointer_at(0, 0).double_click().perform()  # robot 0
        self.wait.until(lambda d: self.js("return window.robotView.view().follow;") == 0)
        client = simclient.Client(self.sim.ports[0])
        try:
            client.handshake()
            client.keep_alive()  # driving on however long the page takes
            client.send(simclient.command(simclient.ENABLE, 1))
            client.send(simclient.command(simclient.RVEL, 30))
            client.send(simclient.command(simclient.VEL, 400))
            self.wait.until(lambda d: math.hypot(self.shown_state(self.sim.ports[0])["x"],
                                                 self.shown_state(self.sim.ports[0])["y"]) > 500)
            # Kept in the middle while it drives.
            centre = self.js("""
                const v = window.robotView, r = v.state().robots[0], c = document.getElementById('world');
                const p = v.worldToScreen(r.x, r.y);
                return [p[0] - c.clientWidth / 2, p[1] - c.clientHeight / 2];""")
            self.assertLess(math.hypot(*centre), 1.5)
            self.assertIn("following", self.driver.find_element("id", "mode").text)
            self.shot("follow")
            client.send(simclient.command(simclient.VEL, 0))
            client.send(simclient.command(simclient.RVEL, 0))
        finally:
            client.close()

    def drag(self, frm, to, shift=False):
        actions = self.pointer_at(*frm)
        if shift:
            actions.key_down(Keys.SHIFT)
        actions.click_and_hold()
        sx, sy = self.js("return window.robotView.worldToScreen(arguments[0], arguments[1]);",
                         *frm)
        tx, ty = self.js("return window.robotView.worldToScreen(arguments[0], arguments[1]);",
                         *to)
        for i in range(1, 6):  # in steps, as a hand moves
            actions.move_by_offset(round((tx - sx) / 5), round((ty - sy) / 5))
        actions.release()
        if shift:
            actions.key_up(Keys.SHIFT)
        actions.perform()

    def test_dragging_a_robot_places_it_and_its_odometry_does_not_jump(self):
        self.open_page()
        client = simclient.Client(self.sim.ports[0])
        try:
            client.handshake()
            reader = simclient.StatusReader(client)
            self.wait.until(lambda d: len(reader.since(0)) > 5)
            t0 = time.monotonic()
            self.drag((0, 0), (1500, 1000))
            self.wait.until(lambda d: math.hypot(self.api_state()["robots"][0]["x"] - 1500,
                                                 self.api_state()["robots"][0]["y"] - 1000) < 40)
            robot0 = self.api_state()["robots"][0]
            self.assertAlmostEqual(robot0["heading"], 0, places=2)  # a plain drag keeps it
            self.assertEqual(robot0["odometryOrigin"]["x"], robot0["x"])
            # Shift-drag turns it in place, towards the pointer: here to +y.
            self.drag((1500, 1000), (1500, 1800), shift=True)
            self.wait.until(lambda d: abs(self.api_state()["robots"][0]["heading"] - math.pi / 2)
                            < 0.05)
            self.assertLess(math.hypot(self.api_state()["robots"][0]["x"] - robot0["x"],
                                       self.api_state()["robots"][0]["y"] - robot0["y"]), 1)
            # Onto robot 1: refused, said so, and the robot stays.
            before = self.api_state()["robots"][0]
            self.drag((1500, 1000), (0, -700))
            notice = self.driver.find_element("id", "notice")
            self.wait.until(lambda d: notice.is_displayed())
            self.assertIn("overlap", notice.text)
            self.shot("place-refused")
            self.assertEqual((self.api_state()["robots"][0]["x"], self.api_state()["robots"][0]["y"]),
                             (before["x"], before["y"]))
            # The odometry went on reading about 0, 0 throughout: no reading jumped.
            readings = [r[1] for r in reader.since(t0)]
            reader.stop()
            self.assertGreater(len(readings), 10)
            self.assertLess(max(simclient.odometry_step(a, b)
                                for a, b in zip(readings, readings[1:])), 1)
            self.assertLess(simclient.odometry_step(readings[0], readings[-1]), 1)
            # Turned by hand, as a lifted robot: its wheels did not turn, its heading reads on.
            self.assertEqual(readings[-1][2], readings[0][2])
        finally:
            client.close()

    def test_the_keyboard_drives_a_robot_without_a_client_but_not_one_with_a_client(self):
        self.open_page()
        client = simclient.Client(self.sim.ports[0])
        try:
            client.handshake()
            client.keep_alive()  # its session stays open however long the page takes
            self.wait.until(lambda d: self.shown_state(self.sim.ports[0])["connected"])
            # Robot 0 has a client: the page says so and does not drive it.
            self.select(0, 0, 0)
            owner = self.driver.find_element("css selector", '.robot[data-index="0"] .owner')
            self.wait.until(lambda d: owner.is_displayed() and "owns this robot" in owner.text)
            ActionChains(self.driver).send_keys("d").perform()
            self.assertIsNone(self.js("return window.robotView.driving();"))
            notice = self.driver.find_element("id", "notice")
            self.wait.until(lambda d: "a client owns" in notice.text)
            self.assertEqual(self.post("api/robots/0/drive", {"v": 300, "w": 0})[0], 409)
            # Robot 1 has none: D, then the arrows drive it and space stops it.
            self.select(1, 0, -700)
            ActionChains(self.driver).send_keys("d").perform()
            self.wait.until(lambda d: self.js("return window.robotView.driving();") == 1)
            mode = self.driver.find_element("id", "mode")
            self.assertIn("Keys drive robot-sim-1", mode.text)
            # Far from robot 0: however far a slow page lets the turn go, the way ahead is free.
            self.assertEqual(self.post("api/robots/1/place", {"x": 0, "y": -3000, "th": 0},
                                       {"Origin": self.sim.view.rstrip("/")})[0], 200)
            start = self.api_state()["robots"][1]
            ActionChains(self.driver).key_down(Keys.ARROW_LEFT).perform()
            self.wait.until(lambda d: self.api_state()["robots"][1]["heading"] > 0.3)
            ActionChains(self.driver).key_up(Keys.ARROW_LEFT).key_down(Keys.ARROW_UP).perform()
            # Held for longer than the 1 s drive watchdog: the page keeps it going.
            self.wait.until(lambda d: math.hypot(self.api_state()["robots"][1]["x"] - start["x"],
                                                 self.api_state()["robots"][1]["y"] - start["y"])
                            > 500)
            self.assertTrue(self.api_state()["robots"][1]["viewDriven"])
            self.shot("driving")
            ActionChains(self.driver).send_keys(" ").key_up(Keys.ARROW_UP).perform()
            self.wait.until(lambda d: self.api_state()["robots"][1]["leftVelocity"] == 0)
            self.assertEqual(self.api_state()["robots"][1]["lastCommand"], "view: drive 0 0")
        finally:
            client.close()

    def test_pause_freezes_the_odometry_while_status_packets_go_on(self):
        self.open_page()
        client = simclient.Client(self.sim.ports[0])
        try:
            client.handshake()
            client.keep_alive()  # status goes on however long the page takes
            client.send(simclient.command(simclient.ENABLE, 1))
            client.send(simclient.command(simclient.RVEL, 60))
            reader = simclient.StatusReader(client)
            self.driver.find_element("id", "pause").click()
            badge = self.driver.find_element("id", "paused")
            self.wait.until(lambda d: badge.is_displayed())
            self.assertTrue(self.api_state()["paused"])
            self.assertEqual(self.driver.find_element("id", "pause").text, "Resume")
            self.shot("paused")
            t0 = time.monotonic()
            self.wait.until(lambda d: len(reader.since(t0)) >= 40)  # --period 20: 0.8 s
            frozen = reader.since(t0)
            self.assertEqual(len({r[1] for r in frozen}), 1)
            self.driver.find_element("id", "pause").click()
            self.wait.until(lambda d: not badge.is_displayed())
            client.send(simclient.command(simclient.RVEL, 60))  # the client's watchdog fed
            t1 = time.monotonic()
            self.wait.until(lambda d: len({r[1] for r in reader.since(t1)}) > 5)
            reader.stop()
        finally:
            client.close()

    def test_a_write_request_from_another_origin_is_refused(self):
        before = self.api_state()["robots"][0]
        for headers in ({"Origin": "http://evil.example"},
                        {"Origin": "null"},
                        {"Host": "evil.example:%s" % self.sim.view.rsplit(":", 1)[1].strip("/")}):
            status, answer = self.post("api/robots/0/place", {"x": 1000, "y": 0, "th": 0},
                                       headers)
            self.assertEqual(status, 403, headers)
            self.assertIn("error", answer)
        self.assertEqual(self.api_state()["robots"][0]["x"], before["x"])
        # The same request from the view's own origin is taken.
        origin = self.sim.view.rstrip("/")
        self.assertEqual(self.post("api/robots/0/place", {"x": 1000, "y": 0, "th": 0},
                                   {"Origin": origin})[0], 200)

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

    def pixels_near(self, x, y):
        """The 3 x 3 canvas pixels round a point of the room (a thin line, rounded)."""
        return self.driver.execute_script("""
            const [x, y] = arguments;
            const c = document.getElementById('world'), g = c.getContext('2d');
            const [sx, sy] = window.robotView.worldToScreen(x, y);
            const dpr = window.devicePixelRatio || 1, out = [];
            for (let dx = -1; dx <= 1; dx++) for (let dy = -1; dy <= 1; dy++)
              out.push(Array.from(g.getImageData(Math.round(sx * dpr) + dx, Math.round(sy * dpr) + dy, 1, 1).data));
            return out;""", x, y)

    def test_walls_obstacles_and_a_robot_stalled_against_another(self):
        state = self.state()
        world = json.load(urllib.request.urlopen(self.sim.view + "api/world", timeout=10))
        # The file's walls and obstacles as they are, and the robots at its start poses in
        # the world's frame.
        self.assertEqual(world["walls"], self.world["walls"])
        self.assertEqual(world["obstacles"], self.world["obstacles"])
        self.assertEqual(world["room"],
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
        # The stall mark, black outside white, whatever the robot's colour: robot 1 is
        # vermillion, robot 0 beside it blue.
        ring = self.driver.execute_script('''
            const v = window.robotView, r = v.state().robots[1], c = document.getElementById('world');
            const [sx, sy] = v.worldToScreen(r.x, r.y);
            const rad = v.world().robotRadius * v.view().scale, w = Math.max(3, rad / 4);
            const dpr = window.devicePixelRatio || 1, g = c.getContext('2d');
            const at = d => Array.from(g.getImageData(Math.round((sx + d) * dpr), Math.round(sy * dpr), 1, 1).data);
            return [at(rad + w / 2), at(rad + 1.5 * w)];''')
        self.assertTrue(is_colour(ring[0], FLOOR_WHITE), ring)
        self.assertTrue(is_colour(ring[1], (0, 0, 0)), ring)
        # Up to the 35 robots robot-sim serves, every one its own colour.
        colours = self.driver.execute_script(
            "return Array.from({length: 35}, (_, i) => window.robotView.colorOf(i));")
        self.assertEqual(len(set(colours)), 35)
        # The picture for sim/README.md: robot 1 selected, the odometric frames shown.
        # Robot 0's odometric x axis, beyond its body along its heading, in its colour only
        # with the overlay on.
        axis = self.state()["robots"][0]["odometryOrigin"]
        beyond = (axis["x"] + 330 * math.cos(axis["heading"]),
                  axis["y"] + 330 * math.sin(axis["heading"]))
        self.assertFalse(any(is_robot_blue(p) for p in self.pixels_near(*beyond)))
        self.driver.find_element("id", "showOdometry").click()
        self.assertTrue(any(is_robot_blue(p) for p in self.pixels_near(*beyond)))
        self.driver.find_element("css selector", '.robot[data-index="1"]').click()
        os.makedirs(OUTPUT_DIR, exist_ok=True)
        self.driver.save_screenshot(os.path.join(OUTPUT_DIR, "view.png"))


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    ROBOT_SIM, WORLDS_DIR, OUTPUT_DIR = sys.argv[1], sys.argv[2], sys.argv[3]
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)
