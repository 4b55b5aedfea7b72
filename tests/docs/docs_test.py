"""The generated reference in a real browser (Debian's chromium, headless): its front page,
the class list's one-line briefs, a class page with its include as a program writes it, the
search of the C++ reference and of the Python one.

    docs_test.py HTML_DIR

HTML_DIR is the reference (build/.../aria/doc/html, or share/doc/aria/html of an install),
served over HTTP on a free loopback port for the test."""
import functools
import http.server
import os
import sys
import tempfile
import threading
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

HTML = None
DEADLINE = 30  # seconds; generous for a loaded machine


def browser(profile):
    import shutil
    chromium = shutil.which(os.environ.get("CHROMIUM", "chromium"))
    driver = shutil.which(os.environ.get("CHROMEDRIVER", "chromedriver"))
    if not chromium or not driver:
        raise RuntimeError("chromium and chromedriver are needed (scripts/deps.sh installs them)")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=1280,900",
                 "--user-data-dir=" + profile):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service(driver), options=options)


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class Reference(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), functools.partial(Quiet, directory=HTML))
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.url = "http://127.0.0.1:%d/" % cls.server.server_address[1]
        cls.profile = tempfile.TemporaryDirectory(prefix="aria-docs-")
        cls.driver = browser(cls.profile.name)
        # The search's results frame is rewritten as each letter arrives: an element read from
        # it may be gone by the next look, which is asked again.
        cls.wait = WebDriverWait(cls.driver, DEADLINE, poll_frequency=0.05,
                                 ignored_exceptions=(StaleElementReferenceException,))

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.server.shutdown()
        cls.profile.cleanup()

    def text(self):
        return self.driver.find_element(By.TAG_NAME, "body").text

    def text_while_rewritten(self):
        """The page's text, or "" while its body is being replaced: Chromium reports a node
        gone from the document as an unknown error, not as a stale element."""
        try:
            return self.text()
        except WebDriverException as e:
            if "does not belong to the document" in str(e):
                return ""
            raise

    def test_the_front_page_says_what_it_is_how_to_install_and_links_each_class(self):
        self.driver.get(self.url + "index.html")
        body = self.text()
        for want in ("a robot interface library", "Install", "A first program in C++",
                     "A first program in Python", "pip install --no-build-isolation ./python"):
            self.assertIn(want, body)
        links = {a.text for a in self.driver.find_elements(By.CSS_SELECTOR, ".contents a.el")}
        for name in ("ArRobot", "ArRobotStatus", "ArTcpConnection", "ArSerialConnection",
                     "aria::testing::RobotSim"):
            self.assertIn(name, links)

    def test_every_class_in_the_list_has_a_one_line_brief(self):
        self.driver.get(self.url + "annotated.html")
        rows = self.driver.find_elements(By.CSS_SELECTOR, "table.directory tr")
        briefs = {}
        for row in rows:
            cells = row.find_elements(By.CSS_SELECTOR, "td")
            links = cells[0].find_elements(By.CSS_SELECTOR, "a.el") if len(cells) == 2 else []
            icon = cells[0].find_elements(By.CSS_SELECTOR, "span.icon") if links else []
            if links and icon and icon[0].text == "C":  # a class or struct, not a namespace
                briefs[links[0].text] = cells[1].text.strip()
        for name in ("ArRobot", "ArRobotStatus", "ArTcpConnection", "ArSerialConnection",
                     "ArDeviceConnection", "RobotSim", "Options", "Pose", "Json"):
            self.assertTrue(briefs.get(name), "no brief for %s in %s" % (name, briefs))
        self.assertTrue(all(briefs.values()), briefs)

    def test_a_class_page_shows_its_brief_and_include(self):
        self.driver.get(self.url + "classArRobot.html")
        body = self.text()
        self.assertIn("#include <aria/Aria.h>", body)
        self.assertIn("A robot: its connection, its cycle thread, its callbacks", body)
        self.driver.get(self.url + "classaria_1_1testing_1_1RobotSim.html")
        self.assertIn("#include <aria/testing/RobotSim.h>", self.text())

    def test_the_search_finds_a_class(self):
        self.driver.get(self.url + "index.html")
        field = self.wait.until(lambda d: d.find_element(By.ID, "MSearchField"))
        field.click()
        field.send_keys("ArRobotSt")
        frame = self.wait.until(lambda d: d.find_element(By.ID, "MSearchResults"))
        self.driver.switch_to.frame(frame)
        try:
            self.wait.until(lambda d: "ArRobotStatus" in self.text_while_rewritten())
        finally:
            self.driver.switch_to.default_content()

    def test_the_python_reference_and_its_search(self):
        self.driver.get(self.url + "python/index.html")
        body = self.text()
        for want in ("aria.connect", "class aria.sim.RobotSim", "truth", "ConnectionLost"):
            self.assertIn(want, body)
        self.driver.get(self.url + "python/search.html?q=wait_for_status")
        self.wait.until(lambda d: "Robot.wait_for_status" in d.find_element(
            By.ID, "search-results").text)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    HTML = os.path.realpath(sys.argv[1])
    unittest.main(argv=sys.argv[:1] + sys.argv[2:], verbosity=2)
