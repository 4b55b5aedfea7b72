"""examples/python/, each against robot-sim as its README says."""
import os
import signal
import sys
import subprocess

import pytest

from conftest import world

EXAMPLES = os.environ.get("ROBOT_EXAMPLES",
                          os.path.join(os.path.dirname(__file__), "../../examples/python"))


def run(name, port, *args):
    return subprocess.run([sys.executable, os.path.join(EXAMPLES, name), "--port", str(port), *args],
                          capture_output=True, text=True, timeout=120)


@pytest.mark.robot_sim(options=["--period", "50"])
def test_square(robot_sim):
    done = run("square.py", robot_sim.port, "--side", "500")
    assert done.returncode == 0, done.stderr
    robot_sim.wait_for(event="packet", name="CLOSE")
    names = [n for n, _ in robot_sim.commands()]
    assert names.count("MOVE") == 4 and names.count("HEAD") == 4
    assert done.stdout.count("corner") == 4


@pytest.mark.robot_sim(world=world("corridor.json"))
def test_wall_follower(robot_sim):
    done = run("wall_follower.py", robot_sim.port, "--seconds", "8")
    assert done.returncode == 0, done.stderr
    assert "stall" not in done.stdout
    last = done.stdout.strip().splitlines()[-1]
    assert last.startswith("done"), done.stdout


def test_status_rate(robot_sim):
    done = run("status_rate.py", robot_sim.port, "--packets", "20")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.strip().splitlines()
    assert len(lines) == 22 and lines[-1].startswith("20 packets, 0 missed")


SAMPLE_PATH = os.path.join(EXAMPLES, "..", "datos.txt")


def test_follow_path(robot_sim):
    # At 0.4 the sample path fits the default room with the stop distance to spare.
    done = run("follow_path.py", robot_sim.port, SAMPLE_PATH, "--scale", "0.4")
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("reached at x"), done.stdout
    robot_sim.wait_for(event="packet", name="CLOSE")
    assert {"VEL", "RVEL"} <= {n for n, _ in robot_sim.commands()}


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_follow_path_ends_with_close_on_a_signal(robot_sim, sig):
    program = subprocess.Popen(
        [sys.executable, os.path.join(EXAMPLES, "follow_path.py"), "--port", str(robot_sim.port),
         SAMPLE_PATH, "--scale", "0.4"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        robot_sim.wait_for(event="packet", name="VEL", timeout=30)
        program.send_signal(sig)
        robot_sim.wait_for(event="packet", name="CLOSE", timeout=30)
        assert program.wait(timeout=30) != 0
    finally:
        program.kill()
        program.wait()
