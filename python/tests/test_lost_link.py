"""A lost link: connected goes False, waits and commands raise ConnectionLost, within the
library's 2 s."""
import time

import pytest

import aria


@pytest.mark.parametrize("fault", ["--drop-after", "--stall-after"], ids=["drop", "stall"])
def test_a_lost_link_ends_waits_and_commands(make_robot_sim, fault):
    sim = make_robot_sim(options=[fault, "5"])
    with aria.connect(port=sim.port) as robot:
        statuses = []
        with pytest.raises(aria.ConnectionLost, match="link was lost"):
            while True:
                s = robot.wait_for_status(10)
                assert s is not None, "a wait of 10 s timed out instead of seeing the loss"
                statuses.append(s)
        lost_at = time.monotonic()
        assert not robot.connected
        assert statuses[-1].status_packets <= 6
        # Stale: the last status says how old it is.
        assert lost_at - robot.status.received >= (0 if fault == "--drop-after" else 1.5)
        assert lost_at - robot.status.received < 6
        with pytest.raises(aria.ConnectionLost):
            robot.set_velocity(100)
        with pytest.raises(aria.ConnectionLost):
            robot.wait_for_status(0)


def test_a_lost_link_is_logged(make_robot_sim, caplog):
    sim = make_robot_sim(options=["--drop-after", "2"])
    with caplog.at_level("INFO", logger="aria"), aria.connect(port=sim.port) as robot:
        with pytest.raises(aria.ConnectionLost):
            while robot.wait_for_status(10) is not None:
                pass
    assert any(r.name == "aria" and r.levelno >= 30 for r in caplog.records), caplog.records
