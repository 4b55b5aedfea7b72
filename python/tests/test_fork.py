"""A robot inherited by a forked child stays the parent's: the child's close() and exit send no
CLOSE, and the parent's session goes on until the parent closes it."""
import subprocess
import sys

import pytest

# argv[1]: the port. The child runs CHILD[...] and exits; the parent then checks that its
# robot still receives status packets and waits for a line on stdin before it closes.
PARENT = """
import os, signal, sys, multiprocessing, aria
signal.alarm(120)  # a hung child fails the test instead of holding it up
robot = aria.connect(port=int(sys.argv[1]), timeout=30)
robot.set_velocity(100)

def body():
%s

def child():
    signal.alarm(60)
    body()

if sys.argv[2] == "multiprocessing":
    p = multiprocessing.get_context("fork").Process(target=child)
    p.start()
    p.join(60)
    code = p.exitcode
else:
    pid = os.fork()
    if pid == 0:
        child()
        sys.exit(0)  # through the interpreter's exit: atexit hooks run
    code = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
print("child", code, flush=True)
last = robot.wait_for_status(10).status_packets
for _ in range(5):
    s = robot.wait_for_status(10)
    assert s is not None and s.status_packets > last and robot.connected
    last = s.status_packets
print("alive", flush=True)
sys.stdin.readline()
robot.close()
print("closed", flush=True)
"""

CHILD = {
    # Nothing done with the robot: the exit hook finds it open.
    "exits": "    pass",
    "closes": "    robot.close()\n    robot.close()",
    # Every use says whose robot it is.
    "uses": """
    for call in (lambda: robot.set_velocity(0), lambda: robot.status, lambda: robot.wait_for_status(1)):
        try:
            call()
        except aria.ConnectionLost as e:
            assert "forked from" in str(e), e
        else:
            raise AssertionError("no ConnectionLost")
    assert not robot.connected and robot.closed
    with robot:
        pass
""",
}


@pytest.mark.parametrize(
    "child, how",
    [("exits", "fork"), ("closes", "fork"), ("uses", "fork"), ("closes", "multiprocessing")],
    ids=["exits", "closes", "uses", "multiprocessing-closes"],
)
def test_the_parents_session_outlives_a_forked_child(robot_sim, child, how):
    parent = subprocess.Popen(
        [sys.executable, "-c", PARENT % CHILD[child], str(robot_sim.port), how],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert parent.stdout.readline() == "child 0\n", parent.stderr.read()
        assert parent.stdout.readline() == "alive\n", parent.stderr.read()
        assert robot_sim.commands() == [("VEL", 100)]
        parent.stdin.write("close\n")
        parent.stdin.flush()
        assert parent.stdout.readline() == "closed\n", parent.stderr.read()
        robot_sim.wait_for(event="packet", name="CLOSE")
        assert parent.wait(timeout=30) == 0, parent.stderr.read()
    finally:
        if parent.poll() is None:
            parent.kill()
            parent.wait()
    assert robot_sim.commands() == [("VEL", 100), ("CLOSE", None)]
