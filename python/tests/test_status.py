"""The status: its fields, waits at the robot's rate, and callbacks per packet."""
import math
import threading
import time

import pytest

import aria
from conftest import world


def test_status_fields(robot):
    s = robot.wait_for_status(5)
    assert isinstance(s, aria.Status)
    assert s.connected and s.status_packets >= 1
    assert (s.x, s.y, s.heading) == (0, 0, 0)
    assert s.battery_volts == pytest.approx(13.0, abs=0.1)
    assert s.motors_enabled is False and s.sonar_enabled is True
    assert isinstance(s.sonar, tuple) and len(s.sonar) <= 32
    assert s.stall_left is False and s.stall_right is False
    assert (s.front_bumpers, s.rear_bumpers) == (0, 0)
    assert s.stop_button is False
    assert s.charge_state in (-1, 0)
    assert math.isnan(s.rotational_velocity) or s.rotational_velocity == 0
    # On time.monotonic()'s clock: it arrived within the last few seconds.
    assert 0 <= time.monotonic() - s.received < 5


def test_a_status_is_immutable(robot):
    s = robot.status
    with pytest.raises(AttributeError):
        s.x = 5
    with pytest.raises(AttributeError):
        s.new_field = 1


def test_waits_return_each_packet_once_in_order(robot):
    first = robot.wait_for_status(5)
    seen = [first.status_packets]
    for _ in range(5):
        seen.append(robot.wait_for_status(5).status_packets)
    # Each packet at most once and in order; a thread slower than the robot's period (a loaded
    # machine) skips packets, as the latest status is what a wait hands out.
    assert all(later > earlier for earlier, later in zip(seen, seen[1:])), seen
    # Nothing newer yet: a zero timeout does not block and says so.
    assert robot.wait_for_status(0) is None or robot.status.status_packets > seen[-1]


def test_driving_shows_in_the_status(robot):
    robot.enable_motors()
    robot.set_velocity(300)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        s = robot.wait_for_status(2)
        if s.x > 100:
            break
    assert s.x > 100 and s.moving and s.left_velocity == pytest.approx(300, abs=1)


@pytest.mark.robot_sim(world=world("corridor.json"))
def test_driving_into_the_wall_sets_the_stall_and_bumper_bits(robot):
    robot.enable_motors()
    robot.set_rotational_velocity(0)
    robot.set_heading(90)  # the left wall is 1000 mm away
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        s = robot.wait_for_status(2)
        if abs(s.heading - math.pi / 2) < 0.02:
            break
    robot.set_velocity(1000)
    while time.monotonic() < deadline:
        s = robot.wait_for_status(2)
        if s.stall_left and s.stall_right:
            break
    assert s.stall_left and s.stall_right and s.front_bumpers == 0x7F and s.rear_bumpers == 0


def test_callbacks_get_every_packet_once_in_order(robot):
    got = []
    done = threading.Event()

    def on_status(s):
        got.append((s.status_packets, threading.get_ident()))
        if len(got) == 10:
            done.set()

    handle = robot.on_status(on_status)
    assert done.wait(10)
    handle.remove()
    numbers = [n for n, _ in got]
    assert numbers[:10] == list(range(numbers[0], numbers[0] + 10))
    # On the robot's own thread, not the caller's.
    assert {t for _, t in got} != {threading.get_ident()} and len({t for _, t in got}) == 1
    count = len(got)
    robot.wait_for_status(5)
    robot.wait_for_status(5)
    assert len(got) == count  # removed: not called again


def test_the_robots_thread_keeps_its_python_state_across_packets(robot):
    # One Python thread state for the robot's thread, not one per packet: what a callback keeps
    # in a threading.local (and the thread's identity to Python) lasts from packet to packet.
    local = threading.local()
    seen = []
    done = threading.Event()

    def on_status(s):
        local.count = getattr(local, "count", 0) + 1
        seen.append((local.count, threading.current_thread()))
        if len(seen) == 5:
            done.set()

    handle = robot.on_status(on_status)
    assert done.wait(10)
    handle.remove()
    assert [c for c, _ in seen[:5]] == [1, 2, 3, 4, 5]
    assert len({id(t) for _, t in seen[:5]}) == 1


def test_several_callbacks_run_in_the_order_they_were_added(robot):
    calls = []
    done = threading.Event()
    a = robot.on_status(lambda s: calls.append(("a", s.status_packets)))
    b = robot.on_status(lambda s: (calls.append(("b", s.status_packets)), len(calls) >= 6 and done.set()))
    assert done.wait(10)
    a.remove()
    b.remove()
    b.remove()  # idempotent
    first = calls[0][1]
    assert calls[:6] == [(w, first + i // 2) for i, w in enumerate("ababab")]


def test_a_callback_may_remove_itself(robot):
    calls = []
    handle = None

    def once(s):
        calls.append(s.status_packets)
        handle.remove()

    handle = robot.on_status(once)
    for _ in range(4):
        robot.wait_for_status(5)
    assert len(calls) == 1


def test_a_raising_callback_is_reported_and_the_robot_goes_on(robot, monkeypatch, caplog):
    reports = []
    monkeypatch.setattr("sys.unraisablehook", reports.append)
    ok = threading.Event()

    def bad(s):
        raise ValueError("bad callback %d" % s.status_packets)

    robot.on_status(bad)
    robot.on_status(lambda s: len(reports) >= 2 and ok.set())
    assert ok.wait(10)
    assert isinstance(reports[0].exc_value, ValueError)
    assert "bad callback" in str(reports[0].exc_value)
    assert robot.connected
    assert any("raised" in r.getMessage() and r.name == "aria" for r in caplog.records)
    robot.set_velocity(0)  # still usable


def test_close_from_inside_a_callback(robot_sim):
    robot = aria.connect(port=robot_sim.port)
    closed = threading.Event()
    robot.on_status(lambda s: (robot.close(), closed.set()))
    assert closed.wait(10)
    robot_sim.wait_for(event="packet", name="CLOSE")
    assert not robot.connected


def test_the_last_reference_dropped_inside_its_own_callback(robot_sim):
    holder = {"robot": aria.connect(port=robot_sim.port)}
    gone = threading.Event()

    def drop(s):
        holder.pop("robot", None)  # the robot object is freed on its own thread, right here
        gone.set()

    holder["robot"].on_status(drop)
    assert gone.wait(10)
    robot_sim.wait_for(event="packet", name="CLOSE")


def test_a_callback_needs_a_callable(robot):
    with pytest.raises(TypeError):
        robot.on_status(5)


def test_statuses_kept_from_callbacks_keep_their_own_packet(robot):
    # Status objects dropped are made again for later packets: one still referenced must never
    # be among them.
    kept, done = [], threading.Event()

    def on_status(s):
        kept.append((s, s.status_packets, s.received))
        if len(kept) == 12:
            done.set()

    handle = robot.on_status(on_status)
    assert done.wait(10)
    handle.remove()
    del kept[::2]  # half of them freed
    for _ in range(6):
        robot.wait_for_status(5)  # and as many made since
    numbers = [n for _, n, _ in kept[:6]]
    assert numbers == sorted(set(numbers))
    assert [(s.status_packets, s.received) for s, _, _ in kept[:6]] == \
        [(n, t) for _, n, t in kept[:6]]
    assert len({id(s) for s, _, _ in kept[:6]}) == 6


@pytest.mark.parametrize("args,kwargs,error", [
    ((), {}, None),
    ((5,), {}, None),
    ((), {"timeout": 5}, None),
    ((None,), {}, None),
    ((True,), {}, None),  # a number, as everywhere in Python
    (("1",), {}, TypeError),
    ((1, 2), {}, TypeError),
    ((1,), {"timeout": 1}, TypeError),
    ((), {"seconds": 1}, TypeError),
    ((-1,), {}, ValueError),
    ((float("nan"),), {}, ValueError),
])
def test_wait_for_status_arguments(robot, args, kwargs, error):
    if error is None:
        assert isinstance(robot.wait_for_status(*args, **kwargs), aria.Status)
    else:
        with pytest.raises(error, match="timeout|argument"):
            robot.wait_for_status(*args, **kwargs)


def test_status_cannot_be_made_from_python():
    with pytest.raises(TypeError):
        aria.Status()
