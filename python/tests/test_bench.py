"""robot-sim as a test bench through the fixture: worlds by name, the true pose, place,
pause and resume, and simulated time faster than real time."""

import math
import os
import shutil
import time

import pytest

import aria
from aria.sim import Pose, RobotSim

from conftest import world


def close(pose, want, mm=1.0, rad=1e-3):
    return (abs(pose.x - want.x) <= mm and abs(pose.y - want.y) <= mm
            and abs(math.remainder(pose.heading - want.heading, math.tau)) <= rad)


# Robot 1's start pose tells the worlds apart (and from the default room, which has one grid).
@pytest.mark.parametrize("name,second", [
    ("office", Pose(0, -1500, math.pi / 2)),
    ("office.json", Pose(0, -1500, math.pi / 2)),
    ("corridor", Pose(0, -600, 0)),
])
def test_installed_worlds_by_name_from_outside_the_tree(name, second, tmp_path, monkeypatch):
    monkeypatch.delenv("ROBOT_SIM_WORLDS", raising=False)  # only what is beside the binary
    monkeypatch.chdir(tmp_path)
    with RobotSim(robots=2, world=name) as sim:
        assert close(sim.truth(0), Pose(0, 0, 0))
        assert close(sim.truth(1), second)


def test_a_world_by_path_and_a_name_found_nowhere(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    mine = tmp_path / "mine.json"
    shutil.copy(world("corridor.json"), mine)
    with RobotSim(robots=2, world=mine) as sim:
        assert close(sim.truth(1), Pose(0, -600, 0))
    monkeypatch.setenv("ROBOT_SIM_WORLDS", str(tmp_path))  # a directory of one's own
    with RobotSim(robots=2, world="mine") as sim:
        assert close(sim.truth(1), Pose(0, -600, 0))
    with pytest.raises(RuntimeError, match="no world nowhere: not a file, and no nowhere.json in"):
        RobotSim(world="nowhere")


def wait_until(condition, timeout=30.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "condition not met within %g s" % timeout
        time.sleep(0.01)  # polling the view's state: it has no event to wait on


@pytest.fixture
def driving(robot_sim):
    """robot_sim's robot connected and driving forward at 300 mm/s."""
    with aria.connect(port=robot_sim.port, timeout=30) as robot:
        robot.enable_motors()
        robot.set_velocity(300)
        wait_until(lambda: robot_sim.truth().x > 50)
        yield robot


def test_place_carries_the_robot_and_its_odometry_reads_on(robot_sim, driving):
    before = driving.wait_for_status(5)
    robot_sim.place(1000, 500, math.pi / 2)
    pose = robot_sim.truth()
    assert abs(pose.x - 1000) < 1 and abs(pose.y - 500) < 150  # driving on, along +y
    assert abs(pose.heading - math.pi / 2) < 1e-3
    after = driving.wait_for_status(5)
    assert abs(after.x - before.x) < 200 and abs(after.y - before.y) < 1  # no jump


@pytest.mark.robot_sim(world="office")
def test_place_into_an_obstacle_is_refused_and_the_robot_stays(robot_sim):
    start = robot_sim.truth()
    with pytest.raises(RuntimeError, match=r"place: .*\(HTTP 409\)"):
        robot_sim.place(1700, 2000)  # inside the office's first obstacle
    assert close(robot_sim.truth(), start)


def test_pause_freezes_the_true_pose_and_resume_drives_on(robot_sim, driving):
    robot_sim.pause()
    assert robot_sim.paused
    frozen = robot_sim.truth()
    for _ in range(5):  # half a second of status packets: nothing moves
        s = driving.wait_for_status(5)
        driving.set_velocity(300)  # commands are still taken
    assert s.left_velocity == 0 and s.right_velocity == 0
    assert close(robot_sim.truth(), frozen, mm=0.0, rad=0.0)
    robot_sim.resume()
    assert not robot_sim.paused
    wait_until(lambda: robot_sim.truth().x > frozen.x + 50)


def drive_a_metre(speed):
    """MOVE 1000 mm at 500 mm/s at --speed K, feeding the watchdog on every status packet (at
    K = 10 it lapses after 200 ms of real time); the true pose at the end and the real time."""
    with RobotSim(speed=speed) as sim:
        with aria.connect(port=sim.port, timeout=30) as robot:
            begun = time.monotonic()
            robot.enable_motors()
            robot.set_max_velocity(500)
            robot.move(1000)
            # On a loaded machine the watchdog may still lapse between two packets; the next
            # PULSE moves the robot on and the MOVE ends where it would have.
            deadline = time.monotonic() + 60
            while True:
                s = robot.wait_for_status(5)
                assert s is not None and time.monotonic() < deadline
                robot.command(aria.Command.PULSE)
                if s.x > 999 and not s.moving:
                    break
            taken = time.monotonic() - begun
            return sim.truth(), taken


def test_speed_ten_drives_to_the_same_pose_as_real_time(record_property):
    slow, slow_s = drive_a_metre(1)
    fast, fast_s = drive_a_metre(10)
    # The same motion in the same simulated steps: within 5 mm (a status period is 50 mm of
    # simulated time at 500 mm/s, so a step out of line would show).
    assert close(fast, slow, mm=5.0, rad=0.01), (slow, fast)
    assert abs(slow.x - 1000) < 20 and abs(slow.y) < 1
    record_property("real_seconds_speed_1", slow_s)
    record_property("real_seconds_speed_10", fast_s)
    print("a metre's drive: %.2f s at --speed 1, %.2f s at --speed 10 (%.1fx)"
          % (slow_s, fast_s, slow_s / fast_s))
