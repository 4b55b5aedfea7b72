"""What a program gets without asking: the motion dead-man on, SIGTERM and SIGHUP ending a run
as Ctrl-C does (CLOSE first), one rule of units, and the log's story of a session."""
import json
import logging
import math
import os
import re
import signal
import subprocess
import sys
import time
import urllib.request

import pytest

import aria
from conftest import world

EXAMPLES = os.environ.get("ROBOT_EXAMPLES",
                          os.path.join(os.path.dirname(__file__), "../../examples/python"))


# ---- the dead-man ----

@pytest.mark.parametrize("kwargs, seconds", [({}, 1.0), ({"motion_timeout": 0}, 0.0),
                                             ({"motion_timeout": 0.3}, 0.3)],
                         ids=["default", "off", "chosen"])
def test_connect_starts_with_the_dead_man(robot_sim, kwargs, seconds):
    with aria.connect(port=robot_sim.port, **kwargs) as robot:
        assert robot.motion_timeout == pytest.approx(seconds)
        if seconds:
            # A velocity left in force and never renewed: the library stops the robot.
            robot.set_velocity(150)
            robot_sim.wait_for(event="packet", name="STOP", timeout=30)
            assert robot_sim.commands()[:2] == [("VEL", 150), ("STOP", None)]


@pytest.mark.parametrize("value, error", [(-1, ValueError), (math.nan, ValueError),
                                          (3e6, ValueError), ("1", TypeError), (True, TypeError)])
def test_a_bad_motion_timeout_is_refused_before_connecting(robot_sim, value, error):
    with pytest.raises(error, match="motion"):
        aria.connect(port=robot_sim.port, motion_timeout=value)
    with pytest.raises(error, match="motion"):
        aria.connect_serial("/dev/null", motion_timeout=value)
    assert not [e for e in robot_sim.events() if e and e.get("event") == "connect"]


# ---- signals ----

def view_port(sim):
    sim._wait_for_stderr("view on", 10)
    return int(re.search(r"view on http://127\.0\.0\.1:(\d+)/", sim.stderr()).group(1))


def state(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/state", timeout=10) as r:
        return json.load(r)


def poll_state(port, done, timeout=20.0):
    """The first true state for which done(state, robot) holds; polled, with a deadline."""
    deadline = time.monotonic() + timeout
    while True:
        s = state(port)
        if done(s, s["robots"][0]):
            return s
        assert time.monotonic() < deadline, f"robot-sim's state never got there: {s['robots'][0]}"
        time.sleep(0.02)


def wheels(robot):
    return robot["leftVelocity"], robot["rightVelocity"]


# (example, its arguments, world, whether it drives)
PROGRAMS = [
    ("square.py", ["--side", "3000"], None, True),
    ("wall_follower.py", ["--seconds", "60"], "corridor.json", True),
    ("status_rate.py", ["--packets", "100000"], None, False),
]


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP],
                         ids=lambda s: signal.Signals(s).name)
@pytest.mark.parametrize("program, args, room, drives", PROGRAMS,
                         ids=[p[0][:-3] for p in PROGRAMS])
def test_each_signal_to_each_example_closes_and_stops_the_robot(make_robot_sim, program, args,
                                                                 room, drives, sig):
    sim = make_robot_sim(world=world(room) if room else None, options=["--view", "0"])
    view = view_port(sim)
    child = subprocess.Popen([sys.executable, os.path.join(EXAMPLES, program), "--port",
                              str(sim.port), *args], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ, PYTHONUNBUFFERED="1"))
    try:
        if drives:
            poll_state(view, lambda s, r: any(wheels(r)))
        else:
            assert child.stdout.readline(), child.stderr.read()  # its loop is under way
        child.send_signal(sig)
        _, err = child.communicate(timeout=30)
    finally:
        child.kill()
    # Ended by that signal, as Python ends a run that Ctrl-C ended, after the traceback.
    assert child.returncode == -sig, err
    assert ("SignalInterrupt: " + signal.Signals(sig).name if sig != signal.SIGINT
            else "KeyboardInterrupt") in err, err
    close = sim.wait_for(event="close")
    # 100 ms after CLOSE arrived (robot-sim's clock) the robot stands where it stopped.
    after = poll_state(view, lambda s, r: s["t"] >= close["t"] + 0.1)
    assert wheels(after["robots"][0]) == (0, 0), after["robots"][0]
    assert after["robots"][0]["session"] == "wait"


OWN_HANDLER = """
import signal, sys, aria
got = []
def own(signum, frame):
    got.append(signum)
if sys.argv[2] == "before":
    signal.signal(signal.SIGTERM, own)
with aria.connect(port=int(sys.argv[1]), motion_timeout=0) as robot:
    if sys.argv[2] == "after":
        signal.signal(signal.SIGTERM, own)
    if sys.argv[2] == "sigint":
        signal.signal(signal.SIGINT, own)
    print("ready", flush=True)
    while not got:
        robot.wait_for_status(1)
print("own handler", signal.Signals(got[0]).name, flush=True)
"""


@pytest.mark.parametrize("when", ["before", "after", "sigint"])
def test_a_handler_of_the_programs_own_is_left_to_do_its_work(robot_sim, when):
    # before/after the connect: its SIGTERM handler runs, not the library's; "sigint": SIGTERM
    # is treated as Ctrl-C is, by the program's SIGINT handler.
    child = subprocess.Popen([sys.executable, "-c", OWN_HANDLER, str(robot_sim.port), when],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n", child.stderr.read()
        child.send_signal(signal.SIGTERM)
        out, err = child.communicate(timeout=30)
    finally:
        child.kill()
    assert child.returncode == 0, err
    assert out == "own handler SIGTERM\n"
    robot_sim.wait_for(event="packet", name="CLOSE")


SIGNAL_IN_A_LOG_LINE = """
import logging, os, signal, sys, aria
class Kill(logging.Handler):
    def emit(self, record):  # the signal's handler runs here, inside the library's log line
        if "connected" in record.getMessage():
            os.kill(os.getpid(), int(sys.argv[2]))
logging.getLogger("aria").addHandler(Kill())
logging.getLogger("aria").setLevel(logging.INFO)
with aria.connect(port=int(sys.argv[1])) as robot:
    while True:
        robot.wait_for_status(1)
"""


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM],
                         ids=lambda s: signal.Signals(s).name)
def test_a_signal_during_a_log_line_is_not_lost(robot_sim, sig):
    child = subprocess.run([sys.executable, "-c", SIGNAL_IN_A_LOG_LINE, str(robot_sim.port),
                            str(int(sig))], capture_output=True, text=True, timeout=60)
    assert child.returncode == -sig, child.stderr
    assert "Exception ignored" not in child.stderr
    robot_sim.wait_for(event="packet", name="CLOSE")


IGNORED_HUP = """
import signal, sys, aria
signal.signal(signal.SIGHUP, signal.SIG_IGN)  # as nohup leaves it
with aria.connect(port=int(sys.argv[1])) as robot:
    print("ready", flush=True)
    for line in sys.stdin:  # one status per line asked for
        print(robot.wait_for_status(5).status_packets, flush=True)
"""


def test_an_ignored_sighup_stays_ignored(robot_sim):
    child = subprocess.Popen([sys.executable, "-c", IGNORED_HUP, str(robot_sim.port)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n", child.stderr.read()
        child.send_signal(signal.SIGHUP)
        for _ in range(3):  # still answering after it
            child.stdin.write("\n")
            child.stdin.flush()
            assert child.stdout.readline().strip().isdigit()
        child.send_signal(signal.SIGTERM)
        _, err = child.communicate(timeout=30)
    finally:
        child.kill()
    assert child.returncode == -signal.SIGTERM, err
    robot_sim.wait_for(event="packet", name="CLOSE")
    assert [c for c, _ in robot_sim.commands()] == ["CLOSE"]


# ---- units ----

# README.md's table of units, call by call, and what goes on the wire for it.
UNITS = [
    ("set_velocity", (200,), ("VEL", 200)),
    ("set_rotational_velocity", (-30,), ("RVEL", -30)),
    ("set_wheel_velocities", (100, 200), ("VEL2", 5 * 256 + 10)),  # 20 mm/s steps, left high
    ("move", (500,), ("MOVE", 500)),
    ("set_heading", (90,), ("HEAD", 90)),
    ("turn_by", (-45,), ("DHEAD", -45)),
    ("set_max_velocity", (400,), ("SETV", 400)),
    ("set_max_rotational_velocity", (60,), ("SETRV", 60)),
    ("set_acceleration", (-300,), ("SETA", -300)),
]


def test_each_command_sends_its_argument_in_the_tables_unit(robot_sim):
    with aria.connect(port=robot_sim.port, motion_timeout=0) as robot:
        for call, args, _ in UNITS:
            getattr(robot, call)(*args)
    robot_sim.wait_for(event="packet", name="CLOSE")
    assert robot_sim.commands()[:-1] == [wire for _, _, wire in UNITS]


@pytest.mark.robot_sim(options=["--period", "20"])
def test_the_status_reports_headings_in_degrees_beside_radians(robot_sim):
    with aria.connect(port=robot_sim.port) as robot:
        robot.enable_motors()
        robot.set_heading(120)  # degrees, as every command takes them
        deadline = time.monotonic() + 30
        s = robot.wait_for_status(5)
        while abs(s.heading_deg - 120) > 1 or s.moving:
            assert time.monotonic() < deadline, s
            s = robot.wait_for_status(5)
        assert s.heading == pytest.approx(math.radians(s.heading_deg))
        assert s.heading_setpoint_deg == pytest.approx(120, abs=1)
        assert s.heading_setpoint == pytest.approx(math.radians(s.heading_setpoint_deg))
        robot.set_rotational_velocity(-40)  # deg/s in, deg/s out
        s = robot.wait_for_status(5)
        while abs(s.rotational_velocity + 40) > 2:
            assert time.monotonic() < deadline, s
            s = robot.wait_for_status(5)
        robot.stop()


# ---- the log ----

def test_the_log_tells_the_story_of_a_session_at_info(make_robot_sim, caplog):
    sim = make_robot_sim(options=["--name", "Rover", "--class", "Pioneer", "--subclass", "p3dx"])
    with caplog.at_level(logging.INFO, logger="aria"):
        with aria.connect(port=sim.port, name="story"):
            pass
    where = f"127.0.0.1 port {sim.port}"
    assert [(r.levelno, r.getMessage()) for r in caplog.records if r.name == "aria"] == [
        (logging.INFO, f"aria: story: connected to {where} (robot Rover, class Pioneer, "
                       "subclass p3dx)"),
        (logging.INFO, f"aria: story: closed the connection to {where} (stopRunning)"),
    ]
