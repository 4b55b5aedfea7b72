"""Every named motion call's bytes, as robot-sim received them."""
import math

import pytest

import aria

CALLS = [
    ("enable_motors_on", lambda r: r.enable_motors(), [("ENABLE", 1)]),
    ("enable_motors_off", lambda r: r.enable_motors(False), [("ENABLE", 0)]),
    ("set_velocity", lambda r: r.set_velocity(-250.4), [("VEL", -250)]),
    ("set_velocity_clamped", lambda r: r.set_velocity(1e9), [("VEL", 32767)]),
    ("set_rotational_velocity", lambda r: r.set_rotational_velocity(30), [("RVEL", 30)]),
    ("set_wheel_velocities", lambda r: r.set_wheel_velocities(100, -200), [("VEL2", (246, 5))]),
    ("move", lambda r: r.move(-500), [("MOVE", -500)]),
    ("set_heading", lambda r: r.set_heading(90), [("HEAD", 90)]),
    ("turn_by", lambda r: r.turn_by(-45), [("DHEAD", -45)]),
    ("set_max_velocity", lambda r: r.set_max_velocity(400), [("SETV", 400)]),
    ("set_max_rotational_velocity", lambda r: r.set_max_rotational_velocity(60), [("SETRV", 60)]),
    ("set_acceleration", lambda r: r.set_acceleration(-300), [("SETA", -300)]),
    ("stop", lambda r: r.stop(), [("STOP", None)]),
    ("emergency_stop", lambda r: r.emergency_stop(), [("ESTOP", None)]),
    ("say", lambda r: r.say(bytes([10, 60, 20, 70])), [("SAY", None)]),
    ("reset_odometry", lambda r: r.reset_odometry(), [("SETO", None)]),
    ("command_with_argument", lambda r: r.command(aria.Command.SONAR, 0), [("SONAR", 0)]),
    ("command_without", lambda r: r.command(aria.Command.CONFIG), [("CONFIG", None)]),
]


@pytest.mark.parametrize("call, expected", [c[1:] for c in CALLS], ids=[c[0] for c in CALLS])
def test_each_call_sends_its_command(robot_sim, call, expected):
    with aria.connect(port=robot_sim.port) as robot:
        assert call(robot) is None
    robot_sim.wait_for(event="packet", name="CLOSE")
    got = [(n, a) for n, a in robot_sim.commands() if n != "CLOSE"]
    if expected[0][0] == "SAY":  # its argument is a string; robot-sim logs the tones
        assert [n for n, _ in got] == ["SAY"]
        assert robot_sim.wait_for(event="say")["tones"] == [
            {"ms": 200, "tone": 60}, {"ms": 400, "tone": 70}]
    elif expected[0][0] == "VEL2":
        # right wheel -200 / 20 = -10 (0xF6) low, left 100 / 20 = 5 high: one int argument.
        assert got in ([("VEL2", 0x05F6)], [("VEL2", (0xF6, 5))]), got
    else:
        assert got == expected


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf])
def test_non_finite_arguments_are_refused_before_sending(robot_sim, value):
    with aria.connect(port=robot_sim.port) as robot:
        with pytest.raises(ValueError, match="finite"):
            robot.set_velocity(value)
        with pytest.raises(ValueError, match="finite"):
            robot.set_wheel_velocities(0, value)
    robot_sim.wait_for(event="packet", name="CLOSE")
    assert robot_sim.commands() == [("CLOSE", None)]


def test_motion_timeout_round_trips_in_seconds(robot):
    assert robot.motion_timeout == aria.MOTION_TIMEOUT == 1.0  # connect's default
    robot.set_motion_timeout(0.25)
    assert robot.motion_timeout == pytest.approx(0.25)
    robot.motion_timeout = 0
    assert robot.motion_timeout == 0
    with pytest.raises(ValueError):
        robot.set_motion_timeout(-1)
