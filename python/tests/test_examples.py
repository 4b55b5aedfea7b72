"""examples/python/, each against robot-sim as its README says."""
import os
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
