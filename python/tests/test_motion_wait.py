"""Motions that finish, go_to and follow_path, judged by robot-sim's true pose (its view's
GET /api/state; every world here starts the robot at 0, 0 facing +x, the odometric frame)."""
import json
import math
import os
import re
import threading
import time
import urllib.request

import pytest

import aria

WORLDS = os.environ.get("ROBOT_SIM_WORLDS", os.path.join(os.path.dirname(__file__),
                                                         "../../sim/worlds"))
OFFICE = os.path.join(WORLDS, "office.json")
CORRIDOR = os.path.join(WORLDS, "corridor.json")
LONG = 30.0  # s: generous, for a loaded machine


class View:
    """robot-sim's view of one robot-sim: the true pose, pause and resume."""

    def __init__(self, sim):
        sim._wait_for_stderr("view on http://", 10.0)
        self.url = re.search(r"view on (http://\S+/)\n", sim.stderr()).group(1)

    def _fetch(self):
        with urllib.request.urlopen(self.url + "api/state", timeout=10) as reply:
            return json.load(reply)

    def state(self):
        """Robot 0 as of a state published after the call began (the view publishes 20 a
        second; an older one can be a tick of travel behind the robot)."""
        t0 = self._fetch()["t"]
        deadline = time.monotonic() + 10
        while True:
            s = self._fetch()
            if s["t"] > t0:
                return s["robots"][0]
            assert time.monotonic() < deadline, "no new state from the view in 10 s"
            time.sleep(0.005)  # no event to wait on: the next state is at most 50 ms away

    def post(self, path):
        request = urllib.request.Request(self.url + path, data=b"{}", method="POST",
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as reply:
            assert reply.status == 200


@pytest.fixture
def office(make_robot_sim):
    sim = make_robot_sim(world=OFFICE, options=("--view", "0"))
    with aria.connect(port=sim.port) as robot:
        robot.enable_motors()
        yield robot, View(sim)


def angle_between(a, b):
    return abs(math.remainder(a - b, 2 * math.pi))


WAITS = [
    # name, command, x, y, heading (deg, None: not judged), tolerance (mm)
    ("move", lambda r: r.move(1000, wait=True), 1000, 0, 0, 20),
    ("turn_by", lambda r: r.turn_by(-90, wait=True), 0, 0, -90, 20),
    ("set_heading", lambda r: r.set_heading(150, wait=True), 0, 0, 150, 20),
    ("go_to", lambda r: r.go_to(1200, -600, wait=True), 1200, -600, None, 50),
    ("go_to_heading", lambda r: r.go_to(-900, 700, 90, wait=True), -900, 700, 90, 50),
    ("follow_path", lambda r: r.follow_path([(800, 0), (800, -800), (0, -800)], wait=True),
     0, -800, None, 50),
    ("wait_for_motion", lambda r: (r.move(-700), r.wait_for_motion(LONG)), -700, 0, 0, 20),
]


@pytest.mark.parametrize("command, x, y, heading, tolerance", [w[1:] for w in WAITS],
                         ids=[w[0] for w in WAITS])
def test_each_wait_ends_where_it_should(office, command, x, y, heading, tolerance):
    robot, view = office
    command(robot)
    assert robot.move_done and robot.heading_done
    s = view.state()
    assert abs(s["x"] - x) <= tolerance and abs(s["y"] - y) <= tolerance, s
    if heading is not None:
        assert angle_between(s["heading"], math.radians(heading)) <= math.radians(2), s
    assert s["leftVelocity"] == 0 and s["rightVelocity"] == 0


def test_a_move_then_a_turn_is_a_segment_then_a_turn(office):
    robot, view = office
    robot.move(1000, wait=True)
    robot.turn_by(90, wait=True)
    s = view.state()
    assert abs(s["x"] - 1000) <= 20 and abs(s["y"]) <= 20
    assert angle_between(s["heading"], math.pi / 2) <= math.radians(2)
    assert s["trail"] and all(abs(y) <= 5 for _, y in s["trail"]), s["trail"]


ENDS = [
    # name, what ends the motion, what the wait raises
    ("cancel_motion", lambda r: r.cancel_motion(), (aria.Cancelled,)),
    ("stop", lambda r: r.stop(), (aria.Cancelled,)),
    ("supersede", lambda r: r.turn_by(20), (aria.Superseded,)),
    ("supersede_by_velocity", lambda r: r.set_velocity(0), (aria.Superseded,)),
    # The waiter may be between two of its slices when close() comes.
    ("close", lambda r: r.close(), (aria.Cancelled, aria.ConnectionLost)),
]


@pytest.mark.parametrize("end, raised", [e[1:] for e in ENDS], ids=[e[0] for e in ENDS])
def test_a_wait_raises_how_the_motion_ended(office, end, raised):
    robot, _ = office
    robot.set_max_velocity(300)
    robot.move(3000)
    got = []

    def wait():
        try:
            robot.wait_for_motion(LONG)
        except Exception as e:  # noqa: BLE001 - the test looks at which one
            got.append(e)

    waiter = threading.Thread(target=wait)
    waiter.start()
    robot.wait_until(lambda s: s.x > 100, LONG)  # the waiter is waiting by then
    end(robot)
    waiter.join(LONG)
    assert not waiter.is_alive()
    assert len(got) == 1 and isinstance(got[0], raised), got


def test_a_lost_link_raises_connection_lost(make_robot_sim):
    sim = make_robot_sim(options=("--drop-after", "15"))
    with aria.connect(port=sim.port) as robot:
        robot.enable_motors()
        robot.set_max_velocity(300)
        with pytest.raises(aria.ConnectionLost):
            robot.move(3000, wait=True, timeout=LONG)


def test_a_timeout_leaves_the_motion_running(office):
    robot, view = office
    robot.set_max_velocity(300)
    with pytest.raises(TimeoutError):
        robot.move(1500, wait=True, timeout=0.1)
    assert not robot.move_done
    robot.wait_for_motion(LONG)
    assert abs(view.state()["x"] - 1500) <= 20


def test_a_pause_is_not_arrival(office):
    robot, view = office
    robot.set_max_velocity(300)
    robot.move(1000)
    robot.wait_until(lambda s: s.x > 200, LONG)
    view.post("api/pause")
    robot.wait_until(lambda s: s.left_velocity == 0 and s.right_velocity == 0, LONG)
    with pytest.raises(TimeoutError):
        robot.wait_for_motion(1.0)
    view.post("api/resume")
    robot.wait_for_motion(LONG)
    assert abs(view.state()["x"] - 1000) <= 20


def test_a_desk_ahead_raises_obstacle_stop_with_the_distance_left(office):
    robot, view = office
    robot.go_to(1750, 0, 90, wait=True)
    with pytest.raises(aria.ObstacleStop):
        robot.go_to(1750, 3000, wait=True, stop_distance=400, timeout=LONG)
    robot.wait_until(lambda s: s.left_velocity == 0 and s.right_velocity == 0, LONG)
    gap = 1500 - (view.state()["y"] + 210)  # the desk's edge, the robot's radius
    assert 400 <= gap <= 600


@pytest.mark.robot_sim(world=CORRIDOR)
def test_a_wall_without_front_sonars_raises_stalled(robot_sim):
    with aria.connect(port=robot_sim.port) as robot:
        robot.enable_motors()
        robot.sonar_ring = robot.sonar_ring[8:]
        assert len(robot.sonar_ring) == 8
        with pytest.raises(aria.Stalled):
            robot.go_to(0, 3000, wait=True, timeout=LONG)
        assert robot.status.stall_left


def test_the_dead_man_never_cuts_a_waited_move_short(office, caplog):
    robot, view = office
    robot.motion_timeout = 0.3
    robot.set_max_velocity(300)
    robot.move(1200, wait=True, timeout=LONG)
    assert abs(view.state()["x"] - 1200) <= 20
    assert "sent STOP" not in caplog.text


def test_wait_until_sees_only_newer_packets(office):
    robot, _ = office
    before = robot.status.status_packets
    s = robot.wait_until(lambda s: True, LONG)
    assert s.status_packets > before
    with pytest.raises(TimeoutError):
        robot.wait_until(lambda s: s.x > 1e6, 0.3)
    with pytest.raises(TypeError):
        robot.wait_until(42)


def test_sonar_has_every_entry_from_the_first_packet(robot_sim):
    with aria.connect(port=robot_sim.port) as robot:
        s = robot.status
        assert len(s.sonar) == 16
        if s.status_packets < 4:  # robot-sim reports 4 sonars a packet
            assert s.sonar[15] == -1
        robot.wait_until(lambda s: all(r >= 0 for r in s.sonar), LONG)


BAD = [
    ("no_points", lambda r: r.follow_path([]), ValueError),
    ("nan", lambda r: r.go_to(float("nan"), 0), ValueError),
    ("negative_speed", lambda r: r.go_to(1, 0, max_velocity=-1), ValueError),
    ("negative_timeout", lambda r: r.wait_for_motion(-1), ValueError),
    ("negative_stop_distance", lambda r: setattr(r, "obstacle_stop_distance", -1), ValueError),
    ("too_many_sonars", lambda r: setattr(r, "sonar_ring", [(0, 0, 0)] * 33), ValueError),
]


@pytest.mark.parametrize("call, raised", [b[1:] for b in BAD], ids=[b[0] for b in BAD])
def test_bad_arguments_raise_and_nothing_moves(robot_sim, call, raised):
    with aria.connect(port=robot_sim.port) as robot:
        with pytest.raises(raised):
            call(robot)
        robot.wait_for_motion(0)  # nothing under way: returns
        assert robot.move_done
