"""pytest fixtures for robot programs: robot-sim started for a test and stopped after it.

In a conftest.py (pytest takes ``pytest_plugins`` only there):

    pytest_plugins = ["aria.pytest_plugin"]

then

    def test_drives(robot_sim):                       # one robot, the default room
        with aria.connect(port=robot_sim.port) as robot: ...

    @pytest.mark.robot_sim(world="corridor", options=["--period", "50"])
    def test_in_the_corridor(robot_sim): ...

    def test_two(make_robot_sim):                     # any number, any options
        a = make_robot_sim(options=["--no-answer", "sync1"])

The marker takes RobotSim's arguments. robot-sim's event log is printed when a test fails.
"""

import pytest

from .sim import RobotSim


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "robot_sim(robots=1, world=None, options=(), speed=None): how robot_sim starts robot-sim",
    )


@pytest.fixture
def make_robot_sim(request):
    """Starts a RobotSim with the given arguments; every one is stopped after the test."""
    sims = []

    def start(*args, **kwargs):
        sims.append(RobotSim(*args, **kwargs))
        return sims[-1]

    yield start
    failed = getattr(request.node, "rep_call", None)
    for sim in sims:
        if failed is not None and failed.failed:
            print("robot-sim %s stderr:\n%s" % (sim.args, sim.stderr()))
        sim.close()


@pytest.fixture
def robot_sim(make_robot_sim, request):
    """robot-sim with one robot, or as the test's ``robot_sim`` marker says."""
    marker = request.node.get_closest_marker("robot_sim")
    return make_robot_sim(*(marker.args if marker else ()), **(marker.kwargs if marker else {}))


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.when == "call":
        item.rep_call = report
