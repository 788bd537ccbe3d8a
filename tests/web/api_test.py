"""The page's API against the real server: veltora-headless --http on a simulated reader."""

import datetime
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from web_support import HEADLESS, Monitor, get, request, read_answer, token_dir_file, ws_connect, ws_read  # noqa: E402

TOKEN = "correct-horse-battery-staple"


class OnLoopback(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.m = Monitor()
        cls.a, cls.p = cls.m.address, cls.m.port
        time.sleep(1.5)  # a few tag ticks

    @classmethod
    def tearDownClass(cls):
        cls.m.close()

    def json(self, path, status=200):
        code, headers, body = get(self.a, self.p, path)
        self.assertEqual(code, status, (path, body))
        self.assertEqual(headers["content-type"], ["application/json"], path)
        return json.loads(body)

    def test_status_and_tags(self):
        s = self.json("/api/v1/status")
        self.assertEqual(s["reader"]["link"], "reading")
        self.assertEqual(s["reader"]["device"], self.m.link)
        self.assertGreater(s["packets"], 0)
        self.assertEqual(s["tags_found"], 40)
        t = self.json("/api/v1/tags")
        self.assertEqual(t["found"], 40)
        self.assertEqual(len(t["tags"]), t["active"])
        self.assertFalse(t["truncated"])
        for tag in t["tags"]:
            self.assertEqual(set(tag), {"tag", "strength", "average"})
        one = self.json("/api/v1/tags?limit=1")
        self.assertEqual(len(one["tags"]), 1)
        self.assertEqual(one["truncated"], one["active"] > 1)

    def test_errors(self):
        cases = [
            ("limit 0", "/api/v1/tags?limit=0", 400),
            ("limit past the bound", "/api/v1/tags?limit=10001", 400),
            ("limit not a number", "/api/v1/tags?limit=ten", 400),
            ("events without upgrade", "/api/v1/events", 400),
            ("unknown API path", "/api/v1/nothing", 404),
            ("unknown page file", "/secret.txt", 404),
            ("dot dot", "/../etc/passwd", 400),
            ("dot dot inside", "/api/v1/../v1/status", 400),
            ("dot segment", "/./index.html", 400),
            ("encoded slash", "/api%2Fv1%2Fstatus", 400),
            ("encoded dot dot", "/%2e%2e/etc/passwd", 400),
            ("doubled slash", "//api/v1/status", 400),
            ("backslash", "/api\\v1\\status", 400),
        ]
        for name, path, status in cases:
            with self.subTest(name):
                code, headers, body = get(self.a, self.p, path)
                self.assertEqual(code, status, body)
                self.assertIn("error", json.loads(body))

    def test_methods(self):
        for name, method, path, status in [
            ("the API only reads", "DELETE", "/api/v1/tags", 405),
            ("no POST to status", "POST", "/api/v1/status", 405),
            ("the page is only read", "PUT", "/index.html", 405),
            ("login only by POST", "GET", "/api/v1/login", 405),
        ]:
            with self.subTest(name):
                code, _, body = request(self.a, self.p,
                                        f"{method} {path} HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n".encode())
                self.assertEqual(code, status, body)

    def test_page_files(self):
        for path, kind in [("/", "text/html"), ("/app.js", "text/javascript"),
                           ("/style.css", "text/css"), ("/chart.min.js", "text/javascript"),
                           ("/favicon.svg", "image/svg+xml")]:
            with self.subTest(path):
                code, headers, body = get(self.a, self.p, path)
                self.assertEqual(code, 200)
                self.assertTrue(headers["content-type"][0].startswith(kind))
                self.assertIn("default-src 'self'", headers["content-security-policy"][0])
                self.assertGreater(len(body), 100)
        _, _, chart = get(self.a, self.p, "/chart.min.js")
        with open("/usr/share/javascript/chart.js/chart.min.js", "rb") as f:
            self.assertEqual(chart, f.read())

    def test_sizes(self):
        cases = [
            ("a 10 MB header", b"GET / HTTP/1.1\r\nX: " + b"a" * (10 << 20) + b"\r\n\r\n", 413),
            ("a long target", b"GET /" + b"a" * 5000 + b" HTTP/1.1\r\n\r\n", 413),
            ("a long body", b"POST /api/v1/login HTTP/1.1\r\nContent-Length: 100000\r\n\r\n", 413),
            ("a chunked body", b"POST /api/v1/login HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 400),
            ("not HTTP", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 400),
        ]
        for name, raw, status in cases:
            with self.subTest(name):
                with socket.create_connection((self.a, self.p), timeout=10) as s:
                    try:
                        s.sendall(raw)
                    except (BrokenPipeError, ConnectionResetError):
                        pass  # the server answered and closed while we were still sending
                    code, _, body = read_answer(s)
                self.assertEqual(code, status, body)
        # Still serving afterwards.
        self.assertEqual(get(self.a, self.p, "/api/v1/status")[0], 200)

    def test_history(self):
        """The history endpoints answer what veltora-history answers for the same file."""
        tag = self.json("/api/v1/tags")["tags"][0]["tag"]
        now = int(time.time() * 1000)
        hour = f"since={now - 3600_000}&until={now + 60_000}"
        cli = os.path.join(os.path.dirname(HEADLESS), "..", "tools", "history", "veltora-history")
        for name, path, args in [
            ("visits of a tag", f"/api/v1/visits?tag={tag}&{hour}", ["visits", "--tag", str(tag)]),
            ("strength", f"/api/v1/strength?tag={tag}&{hour}", ["strength", str(tag)]),
            ("last heard", f"/api/v1/last?tag={tag}", ["last", str(tag)]),
        ]:
            with self.subTest(name):
                page = self.json(path)
                listed = json.loads(subprocess.run(
                    [cli, *args, "--history", self.m.history, "--format", "json"],
                    capture_output=True, text=True, timeout=20).stdout)
                self.assertEqual(page["query"], listed["query"])
                self.assertGreater(len(page["rows"]), 0)
                # The same rows, in the same order: an open visit or the current minute may
                # have grown, and a new one come, between the two questions.
                def keys(rows):
                    return [(r["tag"] if "tag" in r else None, r.get("arrived", r.get("minute")))
                            for r in rows]
                self.assertEqual(keys(page["rows"]), keys(listed["rows"])[:len(page["rows"])])
        present = self.json("/api/v1/present")
        self.assertIn(tag, [r["tag"] for r in present["rows"]])
        for name, path, status in [
            ("no tag for strength", "/api/v1/strength", 400),
            ("until before since", f"/api/v1/visits?since={now}&until={now - 1}", 400),
            ("more than 31 days", f"/api/v1/visits?since={now - 32 * 86400_000}&until={now}", 400),
            ("a time not a number", "/api/v1/visits?since=yesterday", 400),
            ("limit past the bound", f"/api/v1/visits?limit=10001", 400),
        ]:
            with self.subTest(name):
                self.assertEqual(get(self.a, self.p, path)[0], status)

    def test_pipelined_and_split(self):
        with socket.create_connection((self.a, self.p), timeout=10) as s:
            s.sendall(b"GET /api/v1/sta")
            time.sleep(0.2)
            s.sendall(b"tus HTTP/1.1\r\nHost: x\r\n\r\nGET /api/v1/tags HTTP/1.1\r\nHost: x\r\n\r\n")
            left = bytearray()
            first = read_answer(s, left)
            second = read_answer(s, left)
        self.assertIn("reader", json.loads(first[2]))
        self.assertIn("tags", json.loads(second[2]))

    def test_two_hundred_clients_at_once(self):
        results = []
        lock = threading.Lock()

        def one():
            try:
                code = get(self.a, self.p, "/api/v1/status")[0]
            except OSError as error:
                code = str(error)
            with lock:
                results.append(code)
        threads = [threading.Thread(target=one) for _ in range(200)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        self.assertEqual(results, [200] * 200)

    def test_live_events(self):
        s, status = ws_connect(self.a, self.p)
        with s:
            self.assertEqual(status, 101)
            first = json.loads(ws_read(s))
            self.assertEqual(first["type"], "now")
            self.assertEqual(first["tags"]["found"], 40)
            recent = json.loads(ws_read(s))
            self.assertEqual(recent["type"], "events")
            self.assertIsInstance(recent["events"], list)
            kinds = set()
            deadline = time.monotonic() + 30
            # The simulated tags fall silent now and then: departures and arrivals come.
            while not {"arrived", "departed", "status"} <= kinds and time.monotonic() < deadline:
                message = json.loads(ws_read(s, 10))
                kinds.add(message["type"])
                for event in message.get("events", []):
                    kinds.add(event["event"])
                    self.assertEqual(event["reader"], "%s/%s" % (socket.gethostname(), "reader"))
                    if event["event"] == "arrived":
                        # Told after the receive tick of the arriving report.
                        arrived = datetime.datetime.fromisoformat(event["time"]).timestamp()
                        self.assertLess(abs(time.time() - arrived), 2)
            self.assertLessEqual({"arrived", "departed", "status"}, kinds)
        # More live clients come and go than may be open at once: each one's place is freed.
        for _ in range(600):
            s, status = ws_connect(self.a, self.p)
            s.close()
            self.assertEqual(status, 101)
        self.assertEqual(get(self.a, self.p, "/api/v1/status")[0], 200)
        for name, path, headers, code in [
            ("another path", "/api/v1/status", "", 404),
            ("another site's page", "/api/v1/events", "Origin: http://evil.example\r\n", 403),
        ]:
            with self.subTest(name):
                s, status = ws_connect(self.a, self.p, path, headers)
                s.close()
                self.assertEqual(status, code)

    def test_a_client_that_never_reads(self):
        before = self.m.rss_kib()
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect((self.a, self.p))
        s.settimeout(10)
        # 200 answers of Chart.js (40 MB) asked for and none read.
        one = b"GET /chart.min.js HTTP/1.1\r\nHost: x\r\n\r\n"
        closed = False
        try:
            for _ in range(200):
                s.sendall(one)
                time.sleep(0.005)
        except (BrokenPipeError, ConnectionResetError):
            closed = True
        time.sleep(1)
        grown = self.m.rss_kib() - before
        try:
            while s.recv(65536):
                pass
        except ConnectionResetError:
            pass
        closed = True
        s.close()
        self.assertTrue(closed)
        self.assertLess(grown, 16 * 1024, "the server kept the unread answers")
        self.assertEqual(get(self.a, self.p, "/api/v1/status")[0], 200)


class WithToken(unittest.TestCase):
    """On 127.0.0.2 (not the default address) behind a proxy, with a token."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.token = token_dir_file(cls.tmp.name, TOKEN + "\n")
        cls.m = Monitor("127.0.0.2", ["--http-token-file", cls.token, "--http-behind-proxy"])
        cls.a, cls.p = cls.m.address, cls.m.port

    @classmethod
    def tearDownClass(cls):
        cls.m.close()
        cls.tmp.cleanup()

    def test_bearer(self):
        for name, header, code in [
            ("no token", "", 401),
            ("right token", f"Authorization: Bearer {TOKEN}\r\n", 200),
            ("wrong token", "Authorization: Bearer correct-horse-battery-stapld\r\n", 401),
            ("token without its scheme", f"Authorization: {TOKEN}\r\n", 401),
            ("token as a cookie", f"Cookie: veltora_session={TOKEN}\r\n", 401),
        ]:
            with self.subTest(name):
                start = time.monotonic()
                status, _, body = get(self.a, self.p, "/api/v1/status", header)
                took = time.monotonic() - start
                self.assertEqual(status, code, body)
                if name == "wrong token":
                    self.assertGreaterEqual(took, 0.9, "a wrong token is not slowed")
        # The page itself (with the login form) needs no token.
        self.assertEqual(get(self.a, self.p, "/")[0], 200)

    def login(self, token):
        body = "token=" + token
        return request(self.a, self.p, (f"POST /api/v1/login HTTP/1.1\r\nHost: x\r\n"
                                        f"Content-Type: application/x-www-form-urlencoded\r\n"
                                        f"Content-Length: {len(body)}\r\n\r\n{body}").encode())

    def test_login_cookie(self):
        status, headers, _ = self.login("wrong-wrong-wrong-wrong")
        self.assertEqual(status, 401)
        self.assertNotIn("set-cookie", headers)
        status, headers, _ = self.login(TOKEN)
        self.assertEqual(status, 200)
        cookie = headers["set-cookie"][0]
        for part in ("HttpOnly", "SameSite=Strict", "Secure", "Path=/"):
            self.assertIn(part, cookie)
        pair = cookie.split(";")[0]
        self.assertNotIn(TOKEN, pair)
        self.assertEqual(len(pair.split("=")[1]), 64)
        self.assertEqual(get(self.a, self.p, "/api/v1/tags", f"Cookie: {pair}\r\n")[0], 200)
        s, code = ws_connect(self.a, self.p, headers=f"Cookie: {pair}\r\n")
        s.close()
        self.assertEqual(code, 101)
        s, code = ws_connect(self.a, self.p)
        s.close()
        self.assertEqual(code, 401)
        # Another login gives another id.
        self.assertNotEqual(self.login(TOKEN)[1]["set-cookie"][0].split(";")[0], pair)
        request(self.a, self.p, f"POST /api/v1/logout HTTP/1.1\r\nHost: x\r\nCookie: {pair}\r\nContent-Length: 0\r\n\r\n".encode())
        self.assertEqual(get(self.a, self.p, "/api/v1/tags", f"Cookie: {pair}\r\n")[0], 401)


class WithTls(unittest.TestCase):
    """HTTPS on 127.0.0.2 with a certificate made here by openssl."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.cert = os.path.join(cls.tmp.name, "cert.pem")
        key = os.path.join(cls.tmp.name, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                        "-out", cls.cert, "-days", "2", "-subj", "/CN=127.0.0.2"],
                       check=True, capture_output=True, timeout=60)
        token = token_dir_file(cls.tmp.name, TOKEN + "\n")
        cls.m = Monitor("127.0.0.2", ["--http-token-file", token, "--http-cert", cls.cert,
                                      "--http-key", key])

    @classmethod
    def tearDownClass(cls):
        cls.m.close()
        cls.tmp.cleanup()

    def tls(self, raw):
        context = ssl.create_default_context(cafile=self.cert)
        context.check_hostname = False
        with socket.create_connection((self.m.address, self.m.port), timeout=10) as plain:
            with context.wrap_socket(plain) as s:
                s.sendall(raw)
                return read_answer(s)

    def test_https(self):
        self.assertTrue(self.m.url.startswith("https://"))
        status, _, body = self.tls(f"GET /api/v1/status HTTP/1.1\r\nHost: x\r\n"
                                   f"Authorization: Bearer {TOKEN}\r\n\r\n".encode())
        self.assertEqual(status, 200, body)
        self.assertEqual(self.tls(b"GET /api/v1/status HTTP/1.1\r\nHost: x\r\n\r\n")[0], 401)
        body = "token=" + TOKEN
        status, headers, _ = self.tls((f"POST /api/v1/login HTTP/1.1\r\nHost: x\r\n"
                                       f"Content-Length: {len(body)}\r\n\r\n{body}").encode())
        self.assertEqual(status, 200)
        self.assertIn("Secure", headers["set-cookie"][0])
        # Plain HTTP on the TLS port gets no answer in clear.
        with socket.create_connection((self.m.address, self.m.port), timeout=5) as s:
            s.sendall(b"GET /api/v1/status HTTP/1.1\r\nHost: x\r\n\r\n")
            try:
                reply = s.recv(100)
            except (ConnectionResetError, socket.timeout):
                reply = b""
            self.assertFalse(reply.startswith(b"HTTP/1.1 200"))


class StartRules(unittest.TestCase):
    """An exposed address without a token and a protected channel is refused at the start."""

    def test_refused_starts(self):
        with tempfile.TemporaryDirectory() as d:
            good = token_dir_file(d, TOKEN + "\n")
            shared = os.path.join(d, "shared")
            with open(shared, "w") as f:
                f.write(TOKEN + "\n")
            os.chmod(shared, 0o644)
            cases = [
                ("127.0.0.2 without a token", ["--http", "127.0.0.2:0"], "--http-token-file"),
                ("a token but no channel", ["--http", "127.0.0.2:0", "--http-token-file", good], "--http-behind-proxy"),
                ("a token others may read", ["--http", "127.0.0.2:0", "--http-token-file", shared, "--http-behind-proxy"], "chmod 600"),
                ("the address taken", None, "cannot listen"),
            ]
            holder = socket.socket()
            holder.bind(("127.0.0.1", 0))
            holder.listen()
            for name, args, words in cases:
                with self.subTest(name):
                    if args is None:
                        args = ["--http", f"127.0.0.1:{holder.getsockname()[1]}"]
                    r = subprocess.run([HEADLESS, *args, "/dev/null"], capture_output=True, text=True, timeout=20)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    lines = r.stderr.strip().splitlines()
                    self.assertIn(words, lines[0])
            holder.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
