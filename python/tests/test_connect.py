"""Connecting, closing, and an exception with the library's reason for each failure."""
import socket
import subprocess
import time

import pytest

import aria
from aria.sim import RobotSim, _Watch


def test_connect_gives_a_connected_robot_with_its_identity(robot_sim):
    with aria.connect("127.0.0.1", robot_sim.port) as robot:
        assert robot.connected
        assert (robot.name, robot.robot_class, robot.subclass) == ("robot-sim", "Wheeled", "diff-2")
        assert robot.where == "127.0.0.1 port %d" % robot_sim.port
    assert not robot.connected and robot.closed
    robot_sim.wait_for(event="packet", name="CLOSE")
    assert robot_sim.commands() == [("CLOSE", None)]


def test_identity_is_the_robots_own(make_robot_sim):
    sim = make_robot_sim(options=["--name", "R\u00e9my", "--class", "Pioneer", "--subclass", "p3dx"])
    with aria.connect(port=sim.port) as robot:
        assert (robot.name, robot.robot_class, robot.subclass) == ("R\u00e9my", "Pioneer", "p3dx")


def test_close_is_idempotent_and_sends_close_once(robot_sim):
    robot = aria.connect(port=robot_sim.port)
    robot.close()
    robot.close()
    robot_sim.wait_for(event="packet", name="CLOSE")
    robot_sim.wait_for(event="drop")
    assert [c for c in robot_sim.commands() if c[0] == "CLOSE"] == [("CLOSE", None)]
    with pytest.raises(aria.ConnectionLost, match="was closed"):
        robot.set_velocity(100)
    with pytest.raises(aria.ConnectionLost, match="was closed"):
        robot.wait_for_status(0.1)


def test_an_exception_in_the_with_block_still_closes(robot_sim):
    with pytest.raises(ZeroDivisionError):
        with aria.connect(port=robot_sim.port) as robot:
            robot.set_velocity(100)
            1 / 0
    robot_sim.wait_for(event="packet", name="CLOSE")
    assert robot_sim.commands() == [("VEL", 100), ("CLOSE", None)]


def test_a_dropped_robot_object_closes(robot_sim):
    aria.connect(port=robot_sim.port).set_velocity(50)  # the object goes at once
    robot_sim.wait_for(event="packet", name="CLOSE")


def test_robots_on_several_ports_at_once(make_robot_sim):
    sim = make_robot_sim(robots=3)
    robots = [aria.connect(port=p) for p in sim.ports]
    for k, r in enumerate(robots):
        r.set_velocity(100 + k)
    for r in robots:
        r.close()
    sim.wait_for(event="packet", name="CLOSE", count=3)
    assert [sim.commands(p) for p in sim.ports] == [
        [("VEL", 100 + k), ("CLOSE", None)] for k in range(3)]


def refused_port():
    # Bound but not listening: a connect is refused, and no other test can take the port.
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    return s


@pytest.mark.parametrize(
    "options, error, reason",
    [
        (["--silent"], aria.HandshakeError, r"^no answer to SYNC0 from 127\.0\.0\.1 port \d+ within"),
        (["--no-answer", "sync0"], aria.HandshakeError, r"^no answer to SYNC0 from"),
        (["--no-answer", "sync1"], aria.HandshakeError, r"^no answer to SYNC1 from"),
        (["--no-answer", "sync2"], aria.HandshakeError, r"^no answer to SYNC2 from"),
        (["--no-answer", "open"], aria.HandshakeError, r"status"),
        (["--drop-after", "0"], aria.HandshakeError, r"127\.0\.0\.1 port \d+"),
    ],
    ids=["silent", "sync0", "sync1", "sync2", "open", "dropped"],
)
def test_each_failed_handshake_raises_with_the_librarys_reason(make_robot_sim, options, error, reason):
    sim = make_robot_sim(options=options)
    with pytest.raises(error, match=reason) as caught:
        aria.connect(port=sim.port)
    assert isinstance(caught.value, aria.ConnectError)
    assert isinstance(caught.value, ConnectionError)
    assert "\n" not in str(caught.value)


def test_refused_is_a_connection_refused_error():
    with refused_port() as s:
        port = s.getsockname()[1]
        with pytest.raises(ConnectionRefusedError, match="^Connection refused by 127.0.0.1 port %d$" % port) as caught:
            aria.connect(port=port)
    assert isinstance(caught.value, aria.ConnectionRefused)


def test_the_whole_connect_has_a_deadline(make_robot_sim):
    sim = make_robot_sim(options=["--silent"])
    start = time.monotonic()
    with pytest.raises(TimeoutError, match=r"no connection to 127\.0\.0\.1 port \d+ within 0\.3 s") as caught:
        aria.connect(port=sim.port, timeout=0.3)
    assert isinstance(caught.value, aria.ConnectTimeout)
    assert time.monotonic() - start < 5  # the library alone would take about 10 s


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: aria.connect(port=0), ValueError),
        (lambda: aria.connect(port=70000), ValueError),
        (lambda: aria.connect(port=1, timeout=-1), ValueError),
        (lambda: aria.connect_serial("/nonexistent/ttyUSB9", 9600), aria.SerialError),
        (lambda: aria.connect_serial("/dev/null", 9600), aria.SerialError),
    ],
    ids=["port0", "port70000", "negative-timeout", "no-device", "not-a-terminal"],
)
def test_bad_arguments_and_devices(call, error):
    with pytest.raises(error) as caught:
        call()
    assert str(caught.value)


def test_the_reason_of_a_failure_goes_to_the_exception_not_to_the_log(make_robot_sim, caplog):
    sim = make_robot_sim(options=["--no-answer", "sync2"])
    with caplog.at_level("INFO", logger="aria"), pytest.raises(aria.HandshakeError):
        aria.connect(port=sim.port)
    assert [r for r in caplog.records if r.levelno >= 20] == []


@pytest.fixture
def serial_line(tmp_path):
    """Two pseudo-terminals joined by socat: (robot's end, client's end)."""
    robot_end, client_end = tmp_path / "robot", tmp_path / "client"
    socat = subprocess.Popen(
        ["socat", "pty,raw,echo=0,link=%s" % robot_end, "pty,raw,echo=0,link=%s" % client_end],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    watch = _Watch(tmp_path)  # woken when socat makes its links
    deadline = time.monotonic() + 10
    while not (robot_end.exists() and client_end.exists()):
        assert socat.poll() is None and time.monotonic() < deadline, socat.stderr.read()
        watch.wait(deadline - time.monotonic())
    watch.close()
    yield robot_end, client_end
    socat.terminate()
    socat.wait(10)


def test_connect_serial_through_a_pseudo_terminal(serial_line):
    robot_end, client_end = serial_line
    with RobotSim(device=robot_end) as sim:
        with aria.connect_serial(client_end, 115200) as robot:
            assert robot.where == str(client_end) and robot.name == "robot-sim"
            robot.set_velocity(150)
            assert robot.wait_for_status(5).connected
        sim.wait_for(event="packet", name="CLOSE")
        assert sim.commands() == [("VEL", 150), ("CLOSE", None)]


def test_a_bad_baud_rate_is_a_serial_error(serial_line):
    with pytest.raises(aria.SerialError, match="1234"):
        aria.connect_serial(serial_line[1], 1234)
