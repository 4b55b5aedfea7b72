import os
import subprocess
import sys

import pytest

import aria

pytest_plugins = ["aria.pytest_plugin"]

WORLDS = os.environ.get("ROBOT_SIM_WORLDS", os.path.join(os.path.dirname(__file__), "../../sim/worlds"))


def world(name):
    return os.path.join(WORLDS, name)


@pytest.fixture
def robot(robot_sim):
    """A robot connected to robot_sim, closed after the test."""
    with aria.connect(port=robot_sim.port, timeout=30) as r:
        yield r


def run_python(code, *args, timeout=60, **kwargs):
    """Debian's python3 running `code` with this package on its path; the CompletedProcess."""
    return subprocess.run(
        [sys.executable, "-c", code, *map(str, args)],
        capture_output=True, text=True, timeout=timeout, **kwargs)
