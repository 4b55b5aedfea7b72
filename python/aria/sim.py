"""robot-sim, the robot emulator, as a test fixture::

    from aria.sim import RobotSim
    with RobotSim(world="corridor") as sim:   # an installed world by name, or a file's path
        with aria.connect(port=sim.port) as robot:
            robot.set_velocity(200)
        sim.wait_for(event="packet", name="CLOSE")
        print(sim.commands())        # [("VEL", 200), ("CLOSE", None)]
        print(sim.truth())           # Pose(x=..., y=..., heading=...): where it really is

The binary is ``binary``, else $ROBOT_SIM, else ``robot-sim`` on PATH. It runs on ports the
kernel picks (``--port 0``), in a process group of its own (Ctrl-C in the terminal reaches
the program under test, which then still closes its robot), with its event log (``--log``)
in a scratch directory.
"""

import ctypes
import json
import math
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.error
import urllib.request
from collections import namedtuple

__all__ = ["Pose", "RobotSim"]

# robot-sim is on this machine: never through a proxy of the environment.
_direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))

Pose = namedtuple("Pose", "x y heading")
Pose.__doc__ = """A pose in the world's frame: x, y in mm, heading in radians (counter-clockwise,
in (-pi, pi]), as the world file and robot-sim's view give it (not the robot's odometry)."""

_IN_MODIFY = 0x2
_IN_CREATE = 0x100


class _Watch:
    """Wakes on writes to a directory's files (inotify), so waits need no polling."""

    def __init__(self, directory):
        self._fd = None
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        except (OSError, AttributeError):
            return
        if fd < 0:
            return
        if libc.inotify_add_watch(fd, os.fsencode(directory), _IN_MODIFY | _IN_CREATE) < 0:
            os.close(fd)
            return
        self._fd = fd

    def wait(self, seconds):
        # The cap only bounds a missed notification (or no inotify at all).
        seconds = max(0.0, min(seconds, 0.2 if self._fd is not None else 0.02))
        if self._fd is None:
            time.sleep(seconds)
            return
        ready, _, _ = select.select([self._fd], [], [], seconds)
        if ready:
            try:
                while os.read(self._fd, 4096):
                    pass
            except BlockingIOError:
                pass

    def close(self):
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None


def _matches(record, predicate, fields):
    if not isinstance(record, dict):
        return False
    if predicate is not None and not predicate(record):
        return False
    return all(record.get(k) == v for k, v in fields.items())


class RobotSim:
    """robot-sim on free ports of 127.0.0.1; a context manager that stops it.

    robots: how many robots (ports ``ports[0]`` ..); world: an installed world's name
    (``"office"``, ``"corridor"``: robot-sim looks in $ROBOT_SIM_WORLDS, then in
    ``<bindir>/../share/robot-sim/worlds``) or a world file's path (``--world``); speed:
    simulated time that many times faster than real time, 1 to 50 (``--speed``); options:
    further robot-sim options, e.g. ``("--no-answer", "sync1")`` or ``("--drop-after", "5")``;
    device: serve one robot on that serial device or pseudo-terminal instead of TCP
    (``--device``; ``ports`` is then empty); view: robot-sim's view on a free port, through
    which ``truth``, ``place``, ``pause`` and ``resume`` work (off by itself with
    ``--replay``). Starting raises RuntimeError with robot-sim's own message when it does
    not listen within ``start_timeout`` s.

    With ``speed`` K the robot's physics, status period and watchdog run K times faster;
    the client's own clocks do not: the library's 2 s lost-link limit and its 500 ms PULSE
    stay real seconds, so above K = 4 a client that sends nothing else for 2/K s has its
    robot stopped by the watchdog.
    """

    def __init__(self, robots=1, world=None, options=(), *, speed=None, device=None,
                 binary=None, view=True, start_timeout=10.0):
        binary = binary or os.environ.get("ROBOT_SIM") or shutil.which("robot-sim")
        if not binary:
            raise FileNotFoundError("robot-sim not found: set ROBOT_SIM or put it on PATH")
        self._dir = tempfile.TemporaryDirectory(prefix="robot-sim-")
        self.log_path = os.path.join(self._dir.name, "events.jsonl")
        self._stderr_path = os.path.join(self._dir.name, "stderr.txt")
        if device is None:
            args = [os.fspath(binary), "--port", "0", "--log", self.log_path]
        else:
            args = [os.fspath(binary), "--device", os.fspath(device), "--log", self.log_path]
        if robots != 1:
            args += ["--robots", str(int(robots))]
        if world is not None:
            args += ["--world", os.fspath(world)]
        if speed is not None:
            args += ["--speed", str(speed)]
        options = [os.fspath(o) if isinstance(o, os.PathLike) else str(o) for o in options]
        view = view and "--replay" not in options and "--view" not in options
        if view:
            args += ["--view", "0"]
        args += options
        self.args = args
        self._view_url = None
        self._watch = _Watch(self._dir.name)
        with open(self._stderr_path, "wb") as err:
            self.process = subprocess.Popen(
                args,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=err,
                start_new_session=True,
            )
        try:
            if device is None:
                self.ports = self._read_ports(int(robots), start_timeout)
            else:
                self.ports = []
                self._wait_for_stderr("robot-sim: serving on device", start_timeout)
            if view:
                line = self._wait_for_stderr("robot-sim: view on ", start_timeout)
                self._view_url = line.split("view on ", 1)[1].strip().rstrip("/")
        except BaseException:
            self.close()  # the message already holds what robot-sim wrote
            raise

    def _read_ports(self, count, timeout):
        # With --port 0 robot-sim prints each robot's port on a line of its own once it listens.
        deadline = time.monotonic() + timeout
        out = self.process.stdout
        buf = b""
        while buf.count(b"\n") < count:
            left = deadline - time.monotonic()
            ready = select.select([out], [], [], max(0.0, left))[0] if left > 0 else []
            chunk = os.read(out.fileno(), 4096) if ready else b""
            if not chunk:
                if ready:
                    self.process.wait(timeout=5)
                why = "exited with status %s" % self.process.returncode if ready else (
                    "did not listen within %g s" % timeout)
                raise RuntimeError("robot-sim %s: %s" % (why, self.stderr().strip()))
            buf += chunk
        return [int(line) for line in buf.decode().split("\n")[:count]]

    def _wait_for_stderr(self, text, timeout):
        """The first whole line of standard error that holds text."""
        deadline = time.monotonic() + timeout
        while True:
            err = self.stderr()
            line = next((l for l in err.split("\n")[:-1] if text in l), None)
            if line is not None:
                return line
            if self.process.poll() is not None or time.monotonic() >= deadline:
                why = ("exited with status %s" % self.process.returncode
                       if self.process.poll() is not None else "did not start within %g s" % timeout)
                raise RuntimeError("robot-sim %s: %s" % (why, self.stderr().strip()))
            self._watch.wait(deadline - time.monotonic())

    @property
    def port(self):
        """The first robot's port."""
        return self.ports[0]

    def stderr(self):
        """What robot-sim wrote on standard error so far."""
        with open(self._stderr_path, "rb") as f:
            return f.read().decode(errors="replace")

    def events(self):
        """Every complete line of the event log, parsed (see sim/README.md, "Log")."""
        try:
            with open(self.log_path, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return []
        records = []
        for line in data.split(b"\n")[:-1]:  # the last one may be half written
            try:
                records.append(json.loads(line))
            except ValueError:
                records.append(None)
        return records

    def commands(self, port=None, *, pulses=False):
        """The valid packets robot ``port`` (default: the first) received since its first
        OPEN, as (name, argument) pairs: argument is the int, the text, a tuple of the raw
        bytes, or None. PULSE (the library's keep-alive) is left out unless asked for."""
        if port is None and self.ports:
            port = self.port
        out, opened = [], False
        for r in self.events():
            if not isinstance(r, dict) or r.get("port", port) != port:
                continue
            if r.get("event") == "open":
                opened = True
            elif opened and r.get("event") == "packet" and r.get("checksum_ok"):
                if r.get("name") == "PULSE" and not pulses:
                    continue
                arg = r.get("arg", r.get("text"))
                if arg is None and "raw" in r:
                    arg = tuple(r["raw"])
                out.append((r.get("name"), arg))
        return out

    def wait_for(self, predicate=None, *, timeout=10.0, count=1, **fields):
        """The first ``count`` events matching predicate(record) and every field given
        (``wait_for(event="packet", name="CLOSE")``): one record for count=1, else a list.
        Raises TimeoutError after ``timeout`` s."""
        deadline = time.monotonic() + timeout
        while True:
            hits = [r for r in self.events() if _matches(r, predicate, fields)]
            if len(hits) >= count:
                return hits[0] if count == 1 else hits[:count]
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(
                    "robot-sim: no %d events matching %s within %g s (%d found)"
                    % (count, fields or predicate, timeout, len(hits))
                )
            self._watch.wait(left)

    def _request(self, path, body=None, timeout=10.0):
        if self._view_url is None:
            raise RuntimeError("robot-sim: %s needs the view (RobotSim(view=True))" % path)
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self._view_url + path, data=data,
                                     method="GET" if body is None else "POST")
        if data is not None:
            req.add_header("Content-Type", "application/json")
        try:
            with _direct.open(req, timeout=timeout) as answer:
                return json.loads(answer.read())
        except urllib.error.HTTPError as e:
            try:
                why = json.loads(e.read()).get("error", e.reason)
            except ValueError:
                why = e.reason
            raise RuntimeError("robot-sim: %s: %s (HTTP %d)" % (path, why, e.code)) from None

    def state(self, fresh=False):
        """robot-sim's whole state as its view serves it (``GET /api/state``, sim/README.md),
        published 20 times a second. fresh: one published after this call began, so that
        nothing that happened before the call is missing (waits up to one period, 50 ms)."""
        state = self._request("/api/state")
        deadline = time.monotonic() + 10
        while fresh:
            newer = self._request("/api/state")
            if newer["t"] > state["t"]:
                return newer
            if time.monotonic() > deadline:
                raise TimeoutError("robot-sim: the view published no new state in 10 s")
            time.sleep(0.005)  # the next one is at most 50 ms away; no event to wait on
        return state

    def truth(self, robot=0):
        """Where robot ``robot`` (its index) really is, as of a state published after the
        call began: a Pose in the world's frame."""
        r = self.state(fresh=True)["robots"][robot]
        return Pose(r["x"], r["y"], r["heading"])

    def place(self, x, y, heading=0.0, *, robot=0):
        """Carries robot ``robot`` to x, y (mm) facing heading (radians), world frame: its
        odometry does not jump. RuntimeError when the pose is inside a wall, an obstacle or
        another robot."""
        self._request("/api/robots/%d/place" % robot,
                      {"x": float(x), "y": float(y), "th": math.degrees(heading)})

    def pause(self):
        """Freezes every robot's physics (status packets go on, reading standing wheels)."""
        self._request("/api/pause", {})

    def resume(self):
        """Runs the physics again; the commanded motion goes on."""
        self._request("/api/resume", {})

    @property
    def paused(self):
        """Whether the physics is frozen, as of a state published after the call began (so
        a pause() or resume() just returned is in it)."""
        return bool(self.state(fresh=True)["paused"])

    def stop(self, sig=signal.SIGTERM, timeout=10.0):
        """Stops robot-sim (idempotent) and returns its exit status."""
        if self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process.stdout is not None:
            self.process.stdout.close()
        self._watch.close()
        return self.process.returncode

    def close(self):
        """Stops robot-sim and removes its scratch directory (the log with it)."""
        self.stop()
        self._dir.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __repr__(self):
        return "<RobotSim %s pid=%d>" % (self.ports or self.args[2], self.process.pid)
