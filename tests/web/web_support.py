"""What the page's tests share: a simulated reader on a pseudo-terminal, veltora-headless
serving it, raw HTTP requests and a small WebSocket client on plain sockets."""

import atexit
import base64
import os
import select
import shutil
import socket
import subprocess
import tempfile
import time

# The monitors started here keep their history and read their names in folders of the run's
# own, never in the user's.
_PRIVATE = tempfile.mkdtemp(prefix="veltora-web-")
os.environ["XDG_STATE_HOME"] = os.path.join(_PRIVATE, "state")
os.environ["XDG_CONFIG_HOME"] = os.path.join(_PRIVATE, "config")
atexit.register(shutil.rmtree, _PRIVATE, True)

HEADLESS = os.environ.get("VELTORA_HEADLESS", "veltora-headless")
SIM = os.environ.get("VELTORA_SIM", "veltora-sim")


def free_port(address="127.0.0.1"):
    with socket.socket() as s:
        s.bind((address, 0))
        return s.getsockname()[1]


class Monitor:
    """veltora-sim on a pseudo-terminal and veltora-headless --http on it."""

    def __init__(self, address="127.0.0.1", extra=(), tags=40, sim=("--period", "250")):
        self.dir = tempfile.TemporaryDirectory()
        self.link = os.path.join(self.dir.name, "reader")
        self.address = address
        self.port = free_port(address)
        # Each simulated tag falls silent about every 150 s: 40 tags give a departure every
        # few seconds.
        self.sim = subprocess.Popen(
            [SIM, "--tags", str(tags), "--link", self.link, "--duration", "600", *sim],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not os.path.exists(self.link) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.history = os.path.join(self.dir.name, "history.sqlite")
        # Tags away for 2 s have departed: the simulated tags' silences give events.
        self.args = [HEADLESS, "--http", f"{address}:{self.port}", "--history", self.history,
                     "--away-after", "2", *extra, self.link]
        self.proc = subprocess.Popen(self.args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        line = self.proc.stdout.readline()
        if "the page is at" not in line:
            self.close()
            raise RuntimeError("veltora-headless did not serve: " + line +
                               self.proc.stderr.read())
        self.url = line.split()[-1]  # as the program says it

    def close(self):
        for p in (self.proc, self.sim):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream:
                stream.close()
        self.dir.cleanup()

    def rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0


def token_dir_file(directory, text, mode=0o600):
    path = os.path.join(directory, "token")
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    return path


def request(address, port, raw, timeout=10):
    """Sends `raw` bytes, returns (status, headers dict, body bytes) of the first answer."""
    with socket.create_connection((address, port), timeout=timeout) as s:
        s.sendall(raw)
        return read_answer(s)


def read_answer(s, left=None):
    """The next answer on `s`; `left` (a bytearray) keeps what came after it for the next."""
    data = bytes(left) if left is not None else b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            raise ConnectionError("closed before an answer: %r" % data)
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, value = line.split(":", 1)
        headers.setdefault(name.strip().lower(), []).append(value.strip())
    length = int(headers.get("content-length", ["0"])[0])
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            break
        body += chunk
    if left is not None:
        left[:] = body[length:]
    return status, headers, body[:length]


def get(address, port, path, headers=""):
    return request(address, port,
                   f"GET {path} HTTP/1.1\r\nHost: {address}:{port}\r\n{headers}\r\n".encode())


def ws_connect(address, port, path="/api/v1/events", headers="", rcvbuf=None):
    """A WebSocket opened by hand; returns (socket, status of the handshake)."""
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(10)
    s.connect((address, port))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET {path} HTTP/1.1\r\nHost: {address}:{port}\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
               f"Sec-WebSocket-Version: 13\r\n{headers}\r\n").encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(1)
        if not chunk:
            return s, 0
        data += chunk
    return s, int(data.split()[1])


def ws_read(s, timeout=5):
    """The next text message from the server (which never masks), or None when closed."""
    def exact(n):
        out = b""
        while len(out) < n:
            ready, _, _ = select.select([s], [], [], timeout)
            if not ready:
                raise TimeoutError("no WebSocket message")
            chunk = s.recv(n - len(out))
            if not chunk:
                return None
            out += chunk
        return out
    message = b""
    while True:
        head = exact(2)
        if head is None:
            return None
        opcode, length = head[0] & 15, head[1] & 127
        if length == 126:
            length = int.from_bytes(exact(2), "big")
        elif length == 127:
            length = int.from_bytes(exact(8), "big")
        payload = exact(length) if length else b""
        if opcode == 8:
            return None
        message += payload
        if head[0] & 0x80:
            return message.decode()
