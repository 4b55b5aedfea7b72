"""Safety actions that nothing of the program's may delay (a slow logging handler, a thread
holding the GIL, a status callback that blocks), connects given up in a loop, callbacks that
refer to their robot, and arguments at the edges."""
import ctypes
import gc
import logging
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import aria


def packet_time(sim, name):
    return sim.wait_for(event="packet", name=name, timeout=10)["t"]


# What keeps Python busy while the dead-man is due: both take 3 s (or more) and would delay a
# STOP that waited for its log line.
def slow_handler(robot, release):
    class Slow(logging.Handler):
        def emit(self, record):
            release.wait(10)

    handler = Slow()
    logging.getLogger("aria").addHandler(handler)
    return lambda: logging.getLogger("aria").removeHandler(handler)


def gil_held_in_c(robot, release):
    # ctypes.PyDLL keeps the GIL across the call: 3 s of C code holding it.
    ctypes.PyDLL(None).usleep(3_000_000)
    return lambda: None


@pytest.mark.parametrize("busy", [slow_handler, gil_held_in_c], ids=["log-handler", "gil-held"])
def test_the_dead_mans_stop_is_not_delayed_by_python(robot_sim, busy):
    release = threading.Event()
    with aria.connect(port=robot_sim.port, timeout=30) as robot:
        robot.set_motion_timeout(0.3)
        robot.enable_motors()
        robot.set_velocity(200)
        undo = busy(robot, release)
        try:
            vel = packet_time(robot_sim, "VEL")
            stop = packet_time(robot_sim, "STOP")
        finally:
            release.set()
            undo()
    # Due 0.3 s after VEL; the slack is for a loaded machine, far below the 3 s of being busy.
    assert stop - vel < 0.3 + 1.0


HEAD = """
import sys, threading, time, aria
entered = threading.Event()
def callback(status):
    entered.set()
    time.sleep(100)
"""
OPEN = "robot = aria.connect(port=int(sys.argv[1]))\n"
BODY = """robot.on_status(callback)
entered.wait(10)
print("ready", flush=True)
"""
PROGRAMS = {
    "close": HEAD + OPEN + BODY + "robot.close()\n",
    "with": HEAD + "with aria.connect(port=int(sys.argv[1])) as robot:\n" + textwrap.indent(BODY, "    "),
    "sigint": HEAD + OPEN + BODY + "print('waiting', flush=True)\nwhile True:\n    robot.wait_for_status()\n",
    "exit": HEAD + OPEN + BODY,
}


@pytest.mark.parametrize("ending", list(PROGRAMS))
def test_a_blocked_status_callback_does_not_hold_back_close(robot_sim, ending):
    code = PROGRAMS[ending]
    child = subprocess.Popen([sys.executable, "-c", code, str(robot_sim.port)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n", child.stderr.read()
        if ending == "sigint":
            assert child.stdout.readline() == "waiting\n"
            child.send_signal(signal.SIGINT)
        # CLOSE at once, while the callback still sleeps; the 3 s bound is not waited first.
        robot_sim.wait_for(event="packet", name="CLOSE", timeout=2.5)
        _, err = child.communicate(timeout=30)  # the callback's 100 s are not waited for
    finally:
        child.kill()
        child.wait()
    assert "still runs after 3 s" in err, err
    if ending == "sigint":
        assert child.returncode == -signal.SIGINT and "KeyboardInterrupt" in err, err
    else:
        assert child.returncode == 0, err


def counts():
    """The library's connect threads (by name: a sanitizer's or the fixture's own threads do
    not count) and this process's descriptors."""
    threads = 0
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                threads += f.read().strip() == "aria-connect"
        except (FileNotFoundError, ProcessLookupError):  # ended before the open, or the read
            pass
    return threads, len(os.listdir("/proc/self/fd"))


def test_connects_given_up_in_a_loop_hold_bounded_threads_and_descriptors(make_robot_sim):
    sim = make_robot_sim(options=["--silent"])
    threads0, fds0 = counts()
    most_threads = most_fds = 0
    attempts = 0
    end = time.monotonic() + 3
    while time.monotonic() < end:
        with pytest.raises(aria.ConnectTimeout):
            aria.connect(port=sim.port, timeout=0.001)
        attempts += 1
        t, f = counts()
        most_threads, most_fds = max(most_threads, t), max(most_fds, f)
    # 16 connects at most under way, each a thread, a socket and two wake-up descriptors.
    assert most_threads - threads0 <= 16, (attempts, most_threads, threads0)
    assert most_fds - fds0 <= 16 * 3 + 4, (attempts, most_fds, fds0)
    # Given up, they finish their handshakes alone (3 s against a silent robot); idle
    # threads end 5 s later.
    deadline = time.monotonic() + 60
    while counts()[0] > threads0 and time.monotonic() < deadline:
        time.sleep(0.1)
    assert counts()[0] <= threads0


def test_a_robot_whose_callback_refers_to_it_is_collected_and_closed(robot_sim):
    def start():
        robot = aria.connect(port=robot_sim.port, timeout=30)
        robot.on_status(lambda status: robot.connected)  # robot -> callback -> robot
        robot.set_velocity(50)

    start()
    gc.collect()
    robot_sim.wait_for(event="packet", name="CLOSE", timeout=10)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda port: aria.connect(port=True), TypeError),
        (lambda port: aria.connect("127.0.0.1\0evil", port), ValueError),
        (lambda port: aria.connect(port=port, name="a\0b"), ValueError),
        (lambda port: aria.connect_serial("/dev/null\0x"), ValueError),
    ],
    ids=["port-true", "nul-in-host", "nul-in-name", "nul-in-device"],
)
def test_connect_argument_edges_are_refused(robot_sim, call, error):
    with pytest.raises(error):
        call(robot_sim.port)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda r: r.set_velocity(2**1100), ValueError),
        (lambda r: r.set_wheel_velocities(0, -(2**1100)), ValueError),
        (lambda r: r.move(float("inf")), ValueError),
        (lambda r: r.set_velocity("fast"), TypeError),
        (lambda r: r.command(aria.Command.CLOSE), ValueError),
    ],
    ids=["huge-int", "huge-negative-wheel", "inf", "not-a-number", "command-close"],
)
def test_robot_argument_edges_are_refused_and_leave_it_connected(robot, robot_sim, call, error):
    with pytest.raises(error):
        call(robot)
    assert robot.connected
    robot.stop()  # still usable
    robot_sim.wait_for(event="packet", name="STOP")
    assert ("CLOSE", None) not in robot_sim.commands()
