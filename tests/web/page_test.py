"""The page in a real browser: Debian's headless Chromium driven by Selenium, on
veltora-headless serving a simulated reader. With --screenshots DIR it also writes each
view at phone (360 px) and desktop width."""

import json
import os
import subprocess
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from web_support import HEADLESS, Monitor, get, token_dir_file  # noqa: E402

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

TOKEN = "correct-horse-battery-staple"
SHOTS = None


def browser(width=1280, height=900):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    profile = tempfile.mkdtemp(prefix="veltora-chromium-")
    for flag in ("--headless=new", "--disable-gpu", "--disable-background-networking",
                 "--disable-component-update", "--no-first-run", "--disable-sync",
                 f"--user-data-dir={profile}", f"--window-size={width},{height}"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
        options.add_argument("--disable-dev-shm-usage")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.profile_dir = profile
    # A window is at least 500 px wide; a phone's width is emulated.
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
        "width": width, "height": height, "deviceScaleFactor": 1, "mobile": width < 500})
    return driver


def close(driver):
    driver.quit()
    shutil.rmtree(driver.profile_dir, ignore_errors=True)


def present_tags(driver):
    # Read in one script: the rows are replaced at every live message.
    return set(driver.execute_script(
        'return [...document.querySelectorAll("#present tr")].map((r) => r.dataset.tag)'))


class OnLoopback(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.m = Monitor()
        cls.driver = browser()

    @classmethod
    def tearDownClass(cls):
        close(cls.driver)
        cls.m.close()

    def test_now_view_live(self):
        d = self.driver
        d.get(self.m.url)
        wait = WebDriverWait(d, 10)
        wait.until(lambda d: d.find_element(By.ID, "link").text == "reading")
        wait.until(lambda d: present_tags(d))
        first = present_tags(d)
        # The simulated tags fall silent now and then: the present set changes.
        WebDriverWait(d, 30, 0.2).until(lambda d: present_tags(d) and present_tags(d) != first)
        self.assertEqual(d.find_element(By.ID, "live").text, "live")
        self.assertEqual(d.find_element(By.ID, "reader").text, self.m.link)
        icon = d.find_element(By.CSS_SELECTOR, "link[rel=icon]").get_attribute("href")
        self.assertTrue(icon.endswith("/favicon.svg"))
        errors = [e for e in d.get_log("browser") if e["level"] == "SEVERE"]
        self.assertEqual(errors, [])

    def test_live_event_within_two_seconds(self):
        d = self.driver
        d.get(self.m.url + "#events")
        WebDriverWait(d, 10).until(lambda d: d.find_element(By.ID, "live").text == "live")
        # The next event the page adds, and how long after the monitor's tick it shows.
        d.set_script_timeout(30)
        lag = d.execute_async_script("""
            const done = arguments[arguments.length - 1];
            new MutationObserver((changes, observer) => {
              for (const c of changes) for (const item of c.addedNodes) {
                // An arrival is told at the tick after its report; a departure only after
                // the away time, which says nothing of the page's lag.
                if (item.className !== "arrived") continue;
                observer.disconnect();
                done(Date.now() - Number(item.dataset.time));
                return;
              }
            }).observe(document.getElementById("event-list"), { childList: true });
        """)
        self.assertGreaterEqual(lag, 0)
        self.assertLess(lag, 2000)

    def test_tag_search_shows_the_visits_veltora_history_lists(self):
        d = self.driver
        d.get(self.m.url)
        WebDriverWait(d, 10).until(lambda d: present_tags(d))
        time.sleep(6)  # a few visits begun and ended (away after 2 s)
        tag = sorted(present_tags(d))[0]
        d.get(self.m.url + "#history")
        d.find_element(By.ID, "tag").send_keys(tag + Keys.ENTER)
        WebDriverWait(d, 10).until(lambda d: d.find_element(By.ID, "tag-summary").text)
        self.assertIn("last heard", d.find_element(By.ID, "tag-summary").text)
        shown = d.execute_script(
            'return [...document.querySelectorAll("#visits tr")].map((r) => r.cells[2].textContent)')
        cli = os.path.join(os.path.dirname(HEADLESS), "..", "tools", "history", "veltora-history")
        listed = json.loads(subprocess.run(
            [cli, "visits", "--tag", tag, "--since", "1d", "--history", self.m.history,
             "--format", "json"], capture_output=True, text=True, timeout=20).stdout)["rows"]
        self.assertGreater(len(shown), 0)
        # The reports of each visit, in order; the last (open) one may have grown since.
        self.assertEqual(shown[:-1], [str(r["reports"]) for r in listed][:len(shown) - 1])
        self.assertEqual(len(d.find_elements(By.CSS_SELECTOR, "#timeline, #strength")), 2)
        errors = [e for e in d.get_log("browser") if e["level"] == "SEVERE"]
        self.assertEqual(errors, [])

    def test_keyboard_moves_between_views(self):
        d = self.driver
        d.get(self.m.url)
        tab = d.find_element(By.ID, "tab-now")
        tab.click()
        tab.send_keys(Keys.ARROW_RIGHT)
        self.assertTrue(d.find_element(By.ID, "view-now").get_attribute("hidden"))
        self.assertIsNone(d.find_element(By.ID, "view-history").get_attribute("hidden"))
        self.assertEqual(d.switch_to.active_element.get_attribute("id"), "tab-history")
        d.switch_to.active_element.send_keys(Keys.ARROW_RIGHT)
        self.assertIsNone(d.find_element(By.ID, "view-events").get_attribute("hidden"))

    def test_screenshots(self):
        if not SHOTS:
            self.skipTest("no --screenshots DIR")
        for width, height, name in ((360, 780, "phone"), (1280, 860, "desktop")):
            d = browser(width, height)
            try:
                for view in ("now", "history", "events"):
                    d.get(self.m.url + "#" + view)
                    WebDriverWait(d, 10).until(lambda d: d.find_element(By.ID, "live").text == "live")
                    time.sleep(6 if view == "now" else 3)
                    if view == "history":
                        # The tag heard first, searched as a person would.
                        tag = d.execute_script('return document.querySelector("#present tr")?.dataset.tag')
                        if tag is None:
                            d.get(self.m.url + "#now")
                            WebDriverWait(d, 10).until(lambda d: present_tags(d))
                            tag = sorted(present_tags(d))[0]
                            d.get(self.m.url + "#history")
                        d.find_element(By.ID, "tag").send_keys(tag + Keys.ENTER)
                        WebDriverWait(d, 10).until(lambda d: d.find_element(By.ID, "tag-summary").text)
                        time.sleep(1)
                    self.assertTrue(d.save_screenshot(os.path.join(SHOTS, f"web-{view}-{name}.png")))
            finally:
                close(d)


class NamesInNow(unittest.TestCase):
    """A tag the names file names has its name in the tags answer and under its number."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.names = os.path.join(cls.tmp.name, "names")
        with open(cls.names, "w") as f:
            f.write("1,nobody here\n")
        cls.m = Monitor(extra=["--names", cls.names])
        cls.driver = browser()

    @classmethod
    def tearDownClass(cls):
        close(cls.driver)
        cls.m.close()
        cls.tmp.cleanup()

    def tags(self):
        status, _, body = get(self.m.address, self.m.port, "/api/v1/tags")
        self.assertEqual(status, 200)
        return json.loads(body)["tags"]

    def test_a_named_tag_shows_its_name(self):
        deadline = time.monotonic() + 10
        while not self.tags() and time.monotonic() < deadline:
            time.sleep(0.2)
        tag = self.tags()[0]["tag"]
        # The file is read again at a tag tick: the name comes without a restart.
        with open(self.names, "w") as f:
            f.write(f"{tag},front \"door\"\n")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            rows = {t["tag"]: t for t in self.tags()}
            if rows.get(tag, {}).get("name"):
                break
            time.sleep(0.2)
        self.assertEqual(rows[tag].get("name"), 'front "door"')
        self.assertTrue(all("name" not in t for other, t in rows.items() if other != tag))
        d = self.driver
        d.get(self.m.url)
        WebDriverWait(d, 10).until(lambda d: d.find_element(By.ID, "live").text == "live")
        # The tag may fall silent for a while; the name shows whenever it is present.
        WebDriverWait(d, 30, 0.2).until(lambda d: d.execute_script(
            'return document.querySelector(`#present tr[data-tag="${arguments[0]}"] .name`)'
            '?.textContent', str(tag)) == 'front "door"')


class WithToken(unittest.TestCase):
    """On 127.0.0.2 behind a proxy: the login form."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        token = token_dir_file(cls.tmp.name, TOKEN + "\n")
        cls.m = Monitor("127.0.0.2", ["--http-token-file", token, "--http-behind-proxy"])
        cls.driver = browser()

    @classmethod
    def tearDownClass(cls):
        close(cls.driver)
        cls.m.close()
        cls.tmp.cleanup()

    def test_login(self):
        d = self.driver
        d.get(self.m.url)
        wait = WebDriverWait(d, 10)
        wait.until(lambda d: d.find_element(By.ID, "login").is_displayed())
        self.assertFalse(d.find_element(By.ID, "view-now").is_displayed())
        d.find_element(By.ID, "token").send_keys("not-the-token-at-all")
        d.find_element(By.CSS_SELECTOR, "#login button").click()
        wait.until(lambda d: d.find_element(By.ID, "login-error").text)
        self.assertTrue(d.find_element(By.ID, "login").is_displayed())
        self.assertEqual(d.get_cookies(), [])
        d.find_element(By.ID, "token").clear()
        d.find_element(By.ID, "token").send_keys(TOKEN + Keys.ENTER)
        wait.until(lambda d: d.find_element(By.ID, "link").text == "reading")
        wait.until(lambda d: d.find_element(By.ID, "live").text == "live")
        cookies = d.get_cookies()
        self.assertEqual(len(cookies), 1)
        self.assertTrue(cookies[0]["httpOnly"])
        self.assertNotIn(TOKEN, cookies[0]["value"])
        # The cookie is not readable by the page's scripts.
        self.assertEqual(d.execute_script("return document.cookie"), "")


if __name__ == "__main__":
    if "--screenshots" in sys.argv:
        at = sys.argv.index("--screenshots")
        SHOTS = os.path.abspath(sys.argv[at + 1])
        del sys.argv[at:at + 2]
    unittest.main(verbosity=2)
