"""The robot library for Python: connect a robot, drive it, read its status::

    import aria
    with aria.connect("127.0.0.1", 8101) as robot:
        robot.enable_motors()
        robot.set_velocity(200)              # mm/s
        status = robot.wait_for_status(1.0)  # the next status packet, or None after 1 s

Units are the protocol's: mm, mm/s, degrees in commands; the status's heading is in radians.
Every blocking call releases the GIL and lets Ctrl-C raise KeyboardInterrupt; the robot gets
CLOSE on leaving ``with``, on ``close()``, and at interpreter exit for robots still open; in a
forked child the parent's robots are closed for the child only (ConnectionLost) and keep running.
The library's messages go to the logger ``aria``.
"""

import enum as _enum
import logging as _logging  # before _aria: its exit hook must run before logging's
import os as _os

from . import _aria
from ._aria import Robot, Status

__all__ = [
    "Command",
    "ConnectError",
    "ConnectTimeout",
    "ConnectionLost",
    "ConnectionRefused",
    "HandshakeError",
    "HostNotFound",
    "Robot",
    "SerialError",
    "Status",
    "StatusCallback",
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


def connect(host="127.0.0.1", port=8101, *, timeout=None, name=None):
    """Connects the robot server at host:port and starts the robot's thread.

    timeout: s for the whole connect, None for the library's own limits (5 s for TCP, about
    10 s for a silent robot). name: the robot's name in log lines (default "robot").
    Raises ConnectionRefused, ConnectTimeout, HostNotFound, HandshakeError (all ConnectError).
    """
    if not isinstance(port, int) or not 0 < port < 65536:
        raise ValueError(f"port must be 1..65535, not {port!r}")
    return _aria.connect_tcp(str(host), port, timeout, name or "robot")


def connect_serial(device, baud=9600, *, timeout=None, name=None):
    """Connects a robot's controller on a serial device (raw 8N1, no flow control) at baud
    (9600, 19200, 38400, 57600 or 115200). Raises SerialError or HandshakeError."""
    return _aria.connect_serial(str(device), int(baud), timeout, name or "robot")
