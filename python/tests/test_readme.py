"""The fixture's example in python/README.md runs as pasted: its conftest.py and test file,
written out as they are, pass under --strict-markers from a directory outside the tree."""

import os
import re
import subprocess
import sys

README = os.path.join(os.path.dirname(__file__), "..", "README.md")


def readme_files():
    """The ```python blocks of the README whose first line names a file (``# conftest.py``)."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    files = {}
    for block in re.findall(r"^```python\n(.*?)^```$", text, re.S | re.M):
        first = block.split("\n", 1)[0]
        m = re.fullmatch(r"# ((?:conftest|test_\w+)\.py)", first)
        if m:
            files[m.group(1)] = block
    return files


def test_the_fixture_example_passes_as_pasted_under_strict_markers(tmp_path):
    files = readme_files()
    assert "conftest.py" in files and any(n.startswith("test_") for n in files), files.keys()
    for name, body in files.items():
        (tmp_path / name).write_text(body)
    env = dict(os.environ)
    env.pop("ROBOT_SIM_WORLDS", None)  # the worlds by name, as a user has them
    r = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "--strict-markers", "-p", "no:cacheprovider",
         str(tmp_path)],
        cwd=tmp_path, capture_output=True, text=True, timeout=120, env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    assert re.search(r"\b1 passed\b", r.stdout), r.stdout
