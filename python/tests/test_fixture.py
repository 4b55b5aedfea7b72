"""The robot_sim fixture, and the example of README.md: a user's program tested with it."""
import pytest

import aria
from aria.sim import RobotSim
from conftest import world


# The program under test: drive along the corridor until the front-right sonar (number 4,
# 10 degrees right of ahead) sees the end wall within stop_at mm, then stop.
def drive_to_wall(robot, stop_at=1500):
    robot.enable_motors()
    while True:
        robot.set_velocity(1000)  # renewed with each packet: the dead-man stops a hung loop
        s = robot.wait_for_status(2)
        if s is None or s.stall_left or s.stall_right:
            return False
        if len(s.sonar) > 4 and 0 <= s.sonar[4] < stop_at:
            robot.stop()
            return True


@pytest.mark.robot_sim(world=world("corridor.json"))
def test_drive_to_wall_stops_short_of_it(robot_sim):
    with aria.connect(port=robot_sim.port) as robot:
        assert drive_to_wall(robot)
        s = robot.wait_for_status(2)
        while s.moving:
            s = robot.wait_for_status(2)
        assert not (s.stall_left or s.stall_right) and s.front_bumpers == 0
        # The end wall is 7000 mm ahead of the start and the body's radius 210 mm: at least
        # 100 mm clear of it (sonar 4 is read every fourth packet: the stop may be 0.5 s late).
        assert 4000 < s.x < 7000 - 210 - 100
    robot_sim.wait_for(event="packet", name="CLOSE")
    commands = robot_sim.commands()
    assert commands[:2] == [("ENABLE", 1), ("VEL", 1000)]
    assert commands[-2:] == [("STOP", None), ("CLOSE", None)]


def test_fixture_ports_and_events(make_robot_sim):
    sim = make_robot_sim(robots=2)
    assert len(sim.ports) == 2 and len(set(sim.ports)) == 2
    with aria.connect(port=sim.ports[1]):
        pass
    assert sim.wait_for(event="open")["port"] == sim.ports[1]
    assert sim.commands(sim.ports[0]) == []


def test_a_bad_option_raises_with_robot_sims_message():
    with pytest.raises(RuntimeError, match="robot-sim exited.*sync7"):
        RobotSim(options=["--no-answer", "sync7"])


def test_a_missing_binary_raises():
    with pytest.raises(OSError):
        RobotSim(binary="/nonexistent/robot-sim")


def test_wait_for_gives_up_at_its_timeout(robot_sim):
    with pytest.raises(TimeoutError, match="robot-sim: no 1 events"):
        robot_sim.wait_for(event="open", timeout=0.3)


def test_stop_is_idempotent_and_reports_the_status():
    sim = RobotSim()
    assert sim.stop() == 0
    assert sim.stop() == 0
    sim.close()
