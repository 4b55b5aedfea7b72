"""robot-sim from Python: start it, read its ports, and drive a robot over the protocol."""
import os
import re
import select
import signal
import socket
import subprocess
import threading
import time


def frame(body):
    """One packet: header, byte count, body, checksum high byte first."""
    total, i = 0, 0
    while i + 1 < len(body):
        total = (total + (body[i] << 8 | body[i + 1])) & 0xFFFF
        i += 2
    if i < len(body):
        total ^= body[i]
    return bytes([0xFA, 0xFB, len(body) + 2]) + bytes(body) + bytes([total >> 8, total & 0xFF])


def command(number, arg=None):
    if arg is None:
        return frame([number])
    kind = 0x3B if arg >= 0 else 0x1B
    value = abs(arg)
    return frame([number, kind, value & 0xFF, value >> 8])


SYNC0, SYNC1, SYNC2, OPEN, CLOSE, ENABLE, VEL, RVEL = 0, 1, 2, 1, 2, 4, 11, 21
PULSE = 0


def odometry(body):
    """x, y (mm, the 15 wrapping bits) and heading (4096ths of a turn) of a status body."""
    x = body[1] | body[2] << 8
    y = body[3] | body[4] << 8
    th = body[5] | body[6] << 8
    return x & 0x7FFF, y & 0x7FFF, th - 0x10000 if th >= 0x8000 else th


def odometry_step(a, b):
    """The distance between two odometry readings, across the 15-bit wrap."""
    def diff(u, v):
        d = (v - u) & 0x7FFF
        return d - 0x8000 if d >= 0x4000 else d
    return (diff(a[0], b[0]) ** 2 + diff(a[1], b[1]) ** 2) ** 0.5


class Sim:
    """robot-sim with `args` on kernel-picked ports; `ports` and `view` once it listens."""

    def __init__(self, binary, args, deadline=20.0):
        self.proc = subprocess.Popen([binary, "--port", "0"] + args, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.err = b""
        robots = int(args[args.index("--robots") + 1]) if "--robots" in args else 1
        end = time.monotonic() + deadline
        while True:
            text = self.err.decode(errors="replace")
            self.ports = [int(p) for p in re.findall(r"listening on \S+ port (\d+)\n", text)]
            view = re.search(r"view on (http://\S+/)\n", text)
            if len(self.ports) == robots and view:
                self.view = view.group(1)
                return
            left = end - time.monotonic()
            if left <= 0 or self.proc.poll() is not None:
                raise RuntimeError("robot-sim did not start: " + text)
            ready, _, _ = select.select([self.proc.stderr], [], [], left)
            if ready:
                self.err += os.read(self.proc.stderr.fileno(), 4096)

    def stop(self, deadline=20.0):
        """SIGTERM, then its exit status (it is killed if it does not end in time)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(deadline)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None
        finally:
            self.proc.stderr.close()


class Client:
    """A robot client: handshake, commands, and reading until a deadline."""

    def __init__(self, port, deadline=10.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=deadline)
        self.buf = b""
        self.sending = threading.Lock()
        self.closed = threading.Event()

    def send(self, data):
        with self.sending:
            self.sock.sendall(data)

    def keep_alive(self):
        """PULSE every 0.5 s from a thread of its own until close, as a library client's cycle
        does: a test that waits on a slow page does not meet robot-sim's 2 s watchdog or its
        silent-session limit."""
        def pulse():
            while not self.closed.wait(0.5):
                try:
                    self.send(command(PULSE))
                except OSError:
                    return
        threading.Thread(target=pulse, daemon=True).start()

    def expect(self, first_byte, deadline=10.0):
        """Reads packets until one whose type byte is `first_byte`."""
        return self.expect_any((first_byte,), deadline)

    def expect_any(self, types, deadline=10.0):
        """Reads packets until one whose type byte is in `types`; returns its body."""
        end = time.monotonic() + deadline
        while True:
            start = self.buf.find(b"\xfa\xfb")
            if start >= 0 and len(self.buf) >= start + 3:
                size = self.buf[start + 2]
                if len(self.buf) >= start + 3 + size:
                    body = self.buf[start + 3:start + 1 + size]
                    self.buf = self.buf[start + 3 + size:]
                    if body and body[0] in types:
                        return body
                    continue
            left = end - time.monotonic()
            if left <= 0:
                raise TimeoutError("no packet of type %s" % ", ".join("%#x" % t for t in types))
            self.sock.settimeout(left)
            data = self.sock.recv(4096)
            if not data:
                raise ConnectionError("robot-sim closed the connection")
            self.buf += data

    def status(self, deadline=10.0):
        """The next status packet's body (types 0x30-0x3F)."""
        return self.expect_any(range(0x30, 0x40), deadline)

    def handshake(self):
        for step in (SYNC0, SYNC1, SYNC2):
            self.send(command(step))
            self.expect(step)
        self.send(command(OPEN))

    def close(self):
        self.closed.set()
        try:
            self.send(command(CLOSE))
        finally:
            self.sock.close()


class StatusReader:
    """Reads a client's status packets on a thread: (arrival time, odometry) of each."""

    def __init__(self, client):
        self.client = client
        self.readings = []
        self.lock = threading.Lock()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done.is_set():
            try:
                body = self.client.status(deadline=1.0)
            except TimeoutError:
                continue
            except (ConnectionError, OSError):
                return
            with self.lock:
                self.readings.append((time.monotonic(), odometry(body)))

    def since(self, t):
        with self.lock:
            return [r for r in self.readings if r[0] >= t]

    def stop(self):
        self.done.set()
        self.thread.join()
