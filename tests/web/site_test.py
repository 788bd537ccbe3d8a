"""The site's page and API: a real mosquitto on a free loopback port, two readers' heard
messages published on it by mosquitto_pub as monitors publish them, veltora-headless --site
--http on the broker, raw HTTP and WebSocket requests, and the page in headless Chromium.
With --screenshots DIR it also writes the Site view at phone (360 px) and desktop width."""

import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from web_support import (HEADLESS, free_port, get, token_dir_file,  # noqa: E402
                         ws_connect, ws_read)
from page_test import browser, close  # noqa: E402

from selenium.common.exceptions import StaleElementReferenceException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

SHOTS = None
TOKEN = "correct-horse-battery-staple"
NAMED = 12
NAME = "front door"


class Broker:
    """Debian's mosquitto with a generated configuration."""

    def __init__(self, directory):
        self.port = free_port()
        conf = os.path.join(directory, "mosquitto.conf")
        lines = [f"listener {self.port} 127.0.0.1", "allow_anonymous true",
                 "log_dest stderr", "log_type error"]
        if os.geteuid() == 0:
            lines.append("user root")  # "mosquitto" could not read the temporary folder
        with open(conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.proc = subprocess.Popen(["/usr/sbin/mosquitto", "-c", conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            if subprocess.run(["mosquitto_pub", "-p", str(self.port), "-t", "probe", "-m", "x"],
                              stderr=subprocess.DEVNULL).returncode == 0:
                return
            time.sleep(0.1)
        raise RuntimeError("mosquitto did not start")

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


class Readers:
    """Two monitors' heard messages, once a second: each tag is heard by the reader `where`
    says, and by none while it says None. One mosquitto_pub a reader, a line a message."""

    def __init__(self, port, tags):
        self.where = dict(tags)
        self.lock = threading.Lock()
        self.pubs = {name: subprocess.Popen(
            ["mosquitto_pub", "-p", str(port), "-q", "1", "-t", f"veltora/{name}/heard", "-l"],
            stdin=subprocess.PIPE, text=True) for name in ("hall", "yard")}
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def move(self, tag, to):
        with self.lock:
            self.where[tag] = to

    def run(self):
        while not self.stop.is_set():
            with self.lock:
                where = dict(self.where)
            stamp = time.strftime("%Y-%m-%dT%H:%M:%S.000+00:00", time.gmtime())
            for name, pub in self.pubs.items():
                tags = [{"tag": t, "reports": 4, "strength": 60} for t, at in where.items()
                        if at == name]
                pub.stdin.write(json.dumps({"v": 1, "time": stamp, "reader": name,
                                            "tags": tags}) + "\n")
                pub.stdin.flush()
            self.stop.wait(1)

    def close(self):
        self.stop.set()
        self.thread.join()
        for pub in self.pubs.values():
            pub.stdin.close()
            pub.wait(10)


class Site:
    """A broker, two readers and veltora-headless --site URL --http on them."""

    def __init__(self, address="127.0.0.1", extra=()):
        self.dir = tempfile.TemporaryDirectory()
        self.broker = Broker(self.dir.name)
        names = os.path.join(self.dir.name, "names")
        with open(names, "w") as f:
            f.write(f"{NAMED},{NAME}\n")
        self.readers = Readers(self.broker.port, {NAMED: "hall", 13: "hall", 14: "yard"})
        self.address = address
        self.port = free_port(address)
        # A one-second window and no hold: a tag moves on the first heard at its new reader.
        self.proc = subprocess.Popen(
            [HEADLESS, "--site", f"mqtt://127.0.0.1:{self.broker.port}", "--http",
             f"{address}:{self.port}", "--names", names, "--where-window", "1",
             "--where-hold", "0", "--away-after", "5", *extra],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if "the page is at" not in line:
            self.close()
            raise RuntimeError("veltora-headless --site did not serve: " + line)
        self.url = line.split()[-1]
        # The move lines on standard output must not fill the pipe.
        threading.Thread(target=self.proc.stdout.read, daemon=True).start()

    def get_json(self, path, headers=""):
        status, _, body = get(self.address, self.port, path, headers)
        return status, json.loads(body)

    def wait_for(self, path, test, seconds=10):
        deadline = time.monotonic() + seconds
        while True:
            status, body = self.get_json(path)
            if status == 200 and test(body):
                return body
            if time.monotonic() > deadline:
                raise AssertionError(f"{path} never did: {body}")
            time.sleep(0.2)

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.proc.stderr.close()
        self.readers.close()
        self.broker.close()
        self.dir.cleanup()


def by_tag(tags):
    return {t["tag"]: t for t in tags["tags"]}


class SiteApi(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = Site()

    @classmethod
    def tearDownClass(cls):
        cls.s.close()

    def test_readers_and_where_each_tag_is(self):
        def hall_of(readers):
            return {r["name"]: r for r in readers["readers"]}.get("hall")
        # Two tags of four reports a second, once the move test has put its tag back.
        readers = self.s.wait_for("/api/v1/readers", lambda r: len(r["readers"]) == 2 and
                                  hall_of(r)["reports_per_second"] == 8)
        hall = hall_of(readers)
        self.assertEqual(hall["key"], "veltora/hall")
        self.assertEqual(hall["active_tags"], 0)  # from its tags payload, which it never sent
        self.assertIsInstance(hall["last_seen"], int)
        tags = by_tag(self.s.wait_for("/api/v1/tags", lambda t: len(t["tags"]) == 3 and
                                      by_tag(t)[14]["where"] == "yard"))
        cases = [  # tag, where, name
            (NAMED, "hall", NAME),
            (13, "hall", None),
            (14, "yard", None),
        ]
        for tag, where, name in cases:
            with self.subTest(tag=tag):
                self.assertEqual(tags[tag]["where"], where)
                self.assertEqual(tags[tag].get("name"), name)
                self.assertFalse(tags[tag]["gone"])
        status = self.s.wait_for("/api/v1/status", lambda s: s["site"]["tags"] == 3)
        self.assertEqual(status["site"]["online"], 0)  # no monitor said its state
        self.assertEqual(status["site"]["broker"], "up")
        self.assertEqual(status["site"]["readers"], 2)

    def test_limit_and_bad_requests(self):
        self.s.wait_for("/api/v1/tags", lambda t: t["tags_known"] == 3)
        status, body = self.s.get_json("/api/v1/tags?limit=1")
        self.assertEqual((status, len(body["tags"]), body["truncated"]), (200, 1, True))
        cases = [  # path, status: what a site has not, and what no source takes
            ("/api/v1/tags?limit=0", 400),
            ("/api/v1/visits", 404),
            ("/api/v1/last?tag=12", 404),
            ("/api/v1/nothing", 404),
        ]
        for path, expected in cases:
            with self.subTest(path=path):
                self.assertEqual(self.s.get_json(path)[0], expected)

    def test_a_move_is_a_live_event_and_the_picture_follows(self):
        self.s.wait_for("/api/v1/tags", lambda t: by_tag(t).get(14, {}).get("where") == "yard")
        s, status = ws_connect(self.s.address, self.s.port)
        self.assertEqual(status, 101)
        try:
            first = json.loads(ws_read(s))
            self.assertEqual(first["type"], "site")
            self.assertEqual(len(first["readers"]["readers"]), 2)
            self.s.readers.move(14, "hall")
            moved = None
            deadline = time.monotonic() + 10
            while moved is None and time.monotonic() < deadline:
                message = json.loads(ws_read(s))
                if message["type"] == "events":
                    moved = next((e for e in message["events"]
                                  if e.get("event") == "moved" and e["tag"] == 14), None)
            self.assertIsNotNone(moved, "no move came")
            self.assertEqual((moved["from"], moved["to"]), ("yard", "hall"))
            # The next picture has it where it went.
            while True:
                message = json.loads(ws_read(s))
                if message["type"] == "site":
                    break
            self.assertEqual(by_tag(message["tags"])[14]["where"], "hall")
        finally:
            s.close()
            self.s.readers.move(14, "yard")


class SitePage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = Site()
        cls.driver = browser()

    @classmethod
    def tearDownClass(cls):
        close(cls.driver)
        cls.s.close()

    def test_site_view_shows_where_and_a_move_within_two_seconds(self):
        d = self.driver
        d.get(self.s.url)
        # The site's tables are drawn again with each picture: a row found may go stale.
        wait = WebDriverWait(d, 10, ignored_exceptions=(StaleElementReferenceException,))
        wait.until(lambda d: d.find_element(By.ID, "live").text == "live")
        self.assertTrue(d.find_element(By.ID, "view-site").is_displayed())
        self.assertFalse(d.find_element(By.ID, "tab-now").is_displayed())
        self.assertFalse(d.find_element(By.ID, "tab-history").is_displayed())
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#site-where tr")) == 3)
        # Read in one script: the table is drawn again with each picture, so an element
        # found now may be gone by the time its text is asked for.
        named = d.execute_script(
            "const row = document.querySelector(arguments[0]); return row && row.innerText;",
            f'#site-where tr[data-tag="{NAMED}"]')
        self.assertIsNotNone(named)
        self.assertIn(NAME, named)
        self.assertIn("hall", named)
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#site-readers tr")) == 2)
        # The move's list item, and how long after the site concluded the move it shows.
        d.set_script_timeout(15)
        watching = d.execute_script("""
            window.moveLag = null;
            new MutationObserver((changes, observer) => {
              for (const c of changes) for (const item of c.addedNodes) {
                if (item.dataset.tag !== "14") continue;
                observer.disconnect();
                window.moveLag = Date.now() - Number(item.dataset.time);
              }
            }).observe(document.getElementById("move-list"), { childList: true });
            return true;""")
        self.assertTrue(watching)
        asked = time.monotonic()
        self.s.readers.move(14, "hall")
        try:
            WebDriverWait(d, 10, 0.05).until(
                lambda d: d.execute_script("return window.moveLag") is not None)
            lag = d.execute_script("return window.moveLag")
            self.assertLess(lag, 2000)
            # Heard once a second: the site concludes at the next one, the page at once.
            self.assertLess(time.monotonic() - asked, 3)
            item = d.find_element(By.CSS_SELECTOR, '#move-list li[data-tag="14"]')
            self.assertIn("yard", item.text)
            self.assertIn("hall", item.text)
            wait.until(lambda d: "hall" in d.find_element(
                By.CSS_SELECTOR, '#site-where tr[data-tag="14"]').text)
        finally:
            self.s.readers.move(14, "yard")
        errors = [e for e in d.get_log("browser") if e["level"] == "SEVERE"]
        self.assertEqual(errors, [])

    def test_screenshots(self):
        if not SHOTS:
            self.skipTest("no --screenshots DIR")
        self.s.readers.move(13, "yard")  # a move in the list
        for width, height, name in ((360, 780, "phone"), (1280, 860, "desktop")):
            d = browser(width, height)
            try:
                d.get(self.s.url)
                WebDriverWait(d, 10).until(lambda d: d.find_element(By.ID, "live").text == "live")
                time.sleep(3)
                self.assertTrue(d.save_screenshot(os.path.join(SHOTS, f"web-site-{name}.png")))
            finally:
                close(d)
        self.s.readers.move(13, "hall")


class SiteInTheWindow(unittest.TestCase):
    """veltora --site URL --http PORT: the window's face serves the same page."""

    def test_window_face_serves_the_site(self):
        window = os.environ.get("VELTORA_WINDOW")
        if not window:
            self.skipTest("the window is not built")
        with tempfile.TemporaryDirectory() as tmp:
            broker = Broker(tmp)
            readers = Readers(broker.port, {NAMED: "hall"})
            port = free_port()
            proc = subprocess.Popen(
                [window, "--site", f"mqtt://127.0.0.1:{broker.port}", "--http", str(port)],
                env={**os.environ, "QT_QPA_PLATFORM": "offscreen"},
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                deadline = time.monotonic() + 15
                tags = []
                while time.monotonic() < deadline and not tags:
                    try:
                        status, _, body = get("127.0.0.1", port, "/api/v1/tags")
                        tags = json.loads(body)["tags"] if status == 200 else []
                    except OSError:
                        pass
                    time.sleep(0.2)
                self.assertEqual([(t["tag"], t["where"]) for t in tags], [(NAMED, "hall")])
            finally:
                proc.terminate()
                self.assertEqual(proc.wait(10), 0)
                readers.close()
                broker.close()


class SiteWithToken(unittest.TestCase):
    """Off loopback the site's page has the monitor's rules: the token, and TLS or a proxy."""

    def test_token_needed_and_taken(self):
        with tempfile.TemporaryDirectory() as tmp:
            token = token_dir_file(tmp, TOKEN + "\n")
            s = Site("127.0.0.2", ["--http-token-file", token, "--http-behind-proxy"])
            try:
                self.assertEqual(s.get_json("/api/v1/readers")[0], 401)
                status, body = s.get_json("/api/v1/status", f"Authorization: Bearer {TOKEN}\r\n")
                self.assertEqual(status, 200)
                self.assertIn("site", body)
            finally:
                s.close()

    def test_refused_without_token_off_loopback(self):
        port = free_port("127.0.0.2")
        run = subprocess.run([HEADLESS, "--site", "mqtt://127.0.0.1:1", "--http",
                              f"127.0.0.2:{port}"], capture_output=True, text=True, timeout=20)
        self.assertEqual(run.returncode, 2, run.stderr)
        self.assertIn("token", run.stderr)


if __name__ == "__main__":
    if "--screenshots" in sys.argv:
        at = sys.argv.index("--screenshots")
        SHOTS = os.path.abspath(sys.argv[at + 1])
        del sys.argv[at:at + 2]
    unittest.main(verbosity=2)
