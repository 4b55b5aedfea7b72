"""The robot library for Python: connect a robot, drive it, read its status::

    import aria
    with aria.connect("127.0.0.1", 8101) as robot:
        robot.enable_motors()
        robot.set_velocity(200)              # mm/s
        status = robot.wait_for_status(1.0)  # the next status packet, or None after 1 s

Units: mm, mm/s, degrees and deg/s in every command and status field, seconds for every
timeout; the two fields in radians keep their 2.0 names (``heading``, ``heading_setpoint``)
beside their twins in degrees (``heading_deg``, ``heading_setpoint_deg``). A connected robot
starts with the motion dead-man on (``motion_timeout``, 1 s; 0 turns it off).
Every blocking call releases the GIL and lets Ctrl-C raise KeyboardInterrupt; SIGTERM and
SIGHUP do the same (SignalInterrupt) unless the program handles them itself, and a run they end
ends by that signal after the robots got CLOSE. The robot gets CLOSE on leaving ``with``, on
``close()``, and at interpreter exit for robots still open; in a forked child the parent's
robots are closed for the child only (ConnectionLost) and keep running. The library's messages
go to the logger ``aria``: at INFO one line per connect (where, which robot) and per close (why).
"""

import atexit as _atexit
import enum as _enum
import logging as _logging  # before _aria: its exit hook must run before logging's
import os as _os
import signal as _signal
import sys as _sys
import threading as _threading

# The signal that ended the run, once its SignalInterrupt reached the top.
_ending_signal = None


def _end_by_signal():
    """Registered before _aria's exit hook, so it runs after it: the robots have had CLOSE."""
    if _ending_signal is None:
        return
    for stream in (_sys.stdout, _sys.stderr):
        try:
            stream.flush()
        except Exception:  # a closed or broken stream: nothing more to keep
            pass
    _signal.signal(_ending_signal, _signal.SIG_DFL)
    _os.kill(_os.getpid(), _ending_signal)
    _os._exit(128 + _ending_signal)


_atexit.register(_end_by_signal)

from . import _aria  # noqa: E402
from ._aria import Robot, Status  # noqa: E402

__all__ = [
    "Cancelled",
    "Command",
    "ConnectError",
    "ConnectTimeout",
    "ConnectionLost",
    "ConnectionRefused",
    "HandshakeError",
    "HostNotFound",
    "MOTION_TIMEOUT",
    "MotionError",
    "ObstacleStop",
    "Robot",
    "SerialError",
    "Stalled",
    "SignalInterrupt",
    "Status",
    "StatusCallback",
    "Superseded",
    "__version__",
    "connect",
    "connect_serial",
]

__version__ = _aria.version

# A forked child (os.fork, multiprocessing) leaves the parent's robots alone: their close() and
# the child's exit send no CLOSE on the parent's sessions.
_os.register_at_fork(after_in_child=_aria._after_fork_in_child)

_logging.getLogger("aria")


class ConnectError(ConnectionError):
    """A robot could not be connected; the text is the library's one-line reason."""


class ConnectionRefused(ConnectError, ConnectionRefusedError):
    """Nothing accepts connections on that host and port."""


class ConnectTimeout(ConnectError, TimeoutError):
    """No TCP answer in time, or the whole connect took longer than its ``timeout``."""


class HostNotFound(ConnectError):
    """The host name does not resolve."""


class HandshakeError(ConnectError):
    """The link opened but the robot did not complete the handshake (SYNC0, SYNC1, SYNC2, OPEN,
    first status packet), e.g. ``no answer to SYNC1 from 127.0.0.1 port 8101 within 1 s``."""


class SerialError(ConnectError):
    """The serial device could not be opened (missing, no permission, not a terminal, rate)."""


class ConnectionLost(ConnectionError):
    """A command or wait on a robot that is no longer connected: the link was lost (2 s
    without a valid packet, or closed by the robot) or the robot was closed."""


class MotionError(Exception):
    """A move, turn, go_to or follow_path that ended without reaching its target."""


class Stalled(MotionError):
    """The robot reported stalled wheels (it ran into something); the library sent STOP."""


class ObstacleStop(MotionError):
    """A sonar ahead read closer than the stop distance; the library sent STOP."""


class Cancelled(MotionError):
    """cancel_motion(), stop(), emergency_stop(), enable_motors(False) or close() ended it."""


class Superseded(MotionError):
    """Another motion command replaced it (a new move, turn, velocity, go_to ...)."""


class SignalInterrupt(KeyboardInterrupt):
    """SIGTERM or SIGHUP, raised in the main thread as Ctrl-C raises KeyboardInterrupt (``with``
    blocks close their robots on the way out). Uncaught, the process then ends by that signal
    (status 128 + N in a shell) after every robot got CLOSE. ``signal`` is the number."""

    def __init__(self, signum):
        super().__init__(_signal.Signals(signum).name)
        self.signal = signum


_SIGNALS = (_signal.SIGTERM, _signal.SIGHUP)
_previous_excepthook = None


def _on_signal(signum, frame):
    # Treated as Ctrl-C is at this moment: by the program's own SIGINT handler, if it has one.
    on_int = _signal.getsignal(_signal.SIGINT)
    if callable(on_int) and on_int is not _signal.default_int_handler:
        return on_int(signum, frame)
    raise SignalInterrupt(signum)


def _excepthook(exc_type, exc, tb):
    global _ending_signal
    if isinstance(exc, SignalInterrupt):
        _ending_signal = exc.signal
    _previous_excepthook(exc_type, exc, tb)


def _handle_signals():
    """At each connect: SIGTERM and SIGHUP as SIGINT, where the program left them alone (a
    handler of its own, or SIG_IGN as nohup sets, stays). Only the main thread may do it."""
    global _previous_excepthook
    if _threading.current_thread() is not _threading.main_thread():
        return
    for sig in _SIGNALS:
        if _signal.getsignal(sig) == _signal.SIG_DFL:
            _signal.signal(sig, _on_signal)
    if _previous_excepthook is None:
        _previous_excepthook = _sys.excepthook
        _sys.excepthook = _excepthook


def _seconds(value, what):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{what} must be a number of seconds, not {value!r}")
    return float(value)


Command = _enum.IntEnum("Command", _aria.commands)
Command.__doc__ = "The protocol's command numbers, for Robot.command()."


class StatusCallback:
    """What Robot.on_status returns: ``remove()`` (idempotent) ends the callback; once it
    returns the callback is not called again. Also a context manager that removes it."""

    __slots__ = ("_robot", "_id")

    def __init__(self, robot, id_):
        self._robot = robot
        self._id = id_

    def remove(self):
        robot, self._robot = self._robot, None
        if robot is not None:
            robot._remove_status_callback(self._id)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.remove()
        return False


MOTION_TIMEOUT = 1.0
"""s: the motion dead-man's timeout a connect starts with (see Robot.set_motion_timeout)."""


def connect(host="127.0.0.1", port=8101, *, timeout=None, name=None,
            motion_timeout=MOTION_TIMEOUT):
    """Connects the robot server at host:port and starts the robot's thread.

    timeout: s for the whole connect, None for the library's own limits (5 s for TCP, about
    10 s for a silent robot). name: the robot's name in log lines (default "robot").
    motion_timeout: s, the motion dead-man (STOP when a motion command is left unrenewed that
    long); 0 turns it off. Raises ConnectionRefused, ConnectTimeout, HostNotFound,
    HandshakeError (all ConnectError).
    """
    if isinstance(port, bool):  # an int to Python, never meant as port 1
        raise TypeError(f"port must be an int, not {port!r}")
    if not isinstance(port, int) or not 0 < port < 65536:
        raise ValueError(f"port must be 1..65535, not {port!r}")
    motion_timeout = _seconds(motion_timeout, "motion_timeout")
    _handle_signals()
    return _aria.connect_tcp(str(host), port, timeout, name or "robot", motion_timeout)


def connect_serial(device, baud=9600, *, timeout=None, name=None,
                   motion_timeout=MOTION_TIMEOUT):
    """Connects a robot's controller on a serial device (raw 8N1, no flow control) at baud
    (9600, 19200, 38400, 57600 or 115200); the rest as connect(). Raises SerialError or
    HandshakeError."""
    motion_timeout = _seconds(motion_timeout, "motion_timeout")
    _handle_signals()
    return _aria.connect_serial(str(device), int(baud), timeout, name or "robot", motion_timeout)
