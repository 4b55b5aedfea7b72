"""Ctrl-C and interpreter exit in a program of its own (a child python3): KeyboardInterrupt as
usual, and the robot gets CLOSE."""
import signal
import subprocess
import sys
import time

import pytest

from conftest import run_python

WAIT_IN_WITH = """
import sys, aria
with aria.connect(port=int(sys.argv[1]), motion_timeout=0) as robot:  # VEL stays in force
    robot.set_velocity(100)
    print("ready", flush=True)
    while True:
        robot.wait_for_status(%s)
"""

WAIT_WITHOUT_WITH = """
import sys, aria
robot = aria.connect(port=int(sys.argv[1]), motion_timeout=0)  # VEL stays in force
robot.set_velocity(100)
print("ready", flush=True)
while True:
    robot.wait_for_status(%s)
"""

CONNECT_TO_SILENT = """
import sys, aria
print("ready", flush=True)
aria.connect(port=int(sys.argv[1]))
"""


def start(code, port):
    return subprocess.Popen([sys.executable, "-c", code, str(port)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


@pytest.mark.parametrize(
    "code",
    [WAIT_IN_WITH % "None", WAIT_IN_WITH % "30", WAIT_WITHOUT_WITH % "None"],
    ids=["with-no-timeout", "with-timeout", "atexit"],
)
def test_ctrl_c_while_waiting_raises_keyboard_interrupt_and_closes(robot_sim, code):
    child = start(code, robot_sim.port)
    assert child.stdout.readline() == "ready\n", child.stderr.read()
    robot_sim.wait_for(event="packet", name="VEL")
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    _, err = child.communicate(timeout=30)
    took = time.monotonic() - sent
    # Python ends a run that Ctrl-C ended by SIGINT again, as the shell expects.
    assert child.returncode == -signal.SIGINT and "KeyboardInterrupt" in err, err
    assert took < 10  # promptly: not after the 30 s wait
    robot_sim.wait_for(event="packet", name="CLOSE")
    assert robot_sim.commands() == [("VEL", 100), ("CLOSE", None)]


def test_ctrl_c_during_a_connect_is_prompt(make_robot_sim):
    sim = make_robot_sim(options=["--silent"])
    child = start(CONNECT_TO_SILENT, sim.port)
    assert child.stdout.readline() == "ready\n"
    sim.wait_for(event="packet", name="SYNC0")
    child.send_signal(signal.SIGINT)
    _, err = child.communicate(timeout=30)
    assert child.returncode == -signal.SIGINT and "KeyboardInterrupt" in err, err


def test_interpreter_exit_with_a_robot_open_sends_close(robot_sim):
    done = run_python("import sys, aria\nrobot = aria.connect(port=int(sys.argv[1]))\n"
                      "robot.set_velocity(120)\nrobot.on_status(lambda s: None)\n", robot_sim.port)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    robot_sim.wait_for(event="packet", name="CLOSE")
    assert robot_sim.commands() == [("VEL", 120), ("CLOSE", None)]


def test_sys_exit_from_a_callback_thread_does_not_hang_or_crash(robot_sim):
    # A callback that raises SystemExit is reported like any other exception; the main
    # thread's exit still closes the robot.
    done = run_python("import sys, aria, threading\nrobot = aria.connect(port=int(sys.argv[1]))\n"
                      "ev = threading.Event()\n"
                      "def cb(s):\n    ev.set()\n    raise SystemExit(3)\n"
                      "robot.on_status(cb)\nev.wait(10)\nrobot.wait_for_status(5)\n", robot_sim.port)
    assert done.returncode == 0, done.stderr
    robot_sim.wait_for(event="packet", name="CLOSE")


def test_log_lines_at_exit_do_not_crash(make_robot_sim):
    # The link drops while the interpreter exits; the library's line must not enter a
    # Python being torn down.
    sim = make_robot_sim(options=["--drop-after", "3"])
    done = run_python("import sys, aria, logging\nlogging.basicConfig()\n"
                      "robot = aria.connect(port=int(sys.argv[1]))\n"
                      "robot.on_status(lambda s: None)\n", sim.port)
    assert done.returncode == 0, done.stderr
