"""Prints the pytest node of each test of a file, one a line, for CTest to run them one by one:
NAME for a test function; NAME[ID] for each case of one parametrised with written-out ids that
starts robot-sim (a robot_sim or make_robot_sim argument), whose cases wait on it. Read from the
source (no import), so it runs before the module is built.

Usage: cases.py FILE"""
import ast
import sys


def literal_ids(decorator):
    """The ids=[...] of a @pytest.mark.parametrize(...), when they are written out."""
    if not (isinstance(decorator, ast.Call) and isinstance(decorator.func, ast.Attribute)
            and decorator.func.attr == "parametrize"):
        return None
    for kw in decorator.keywords:
        if kw.arg == "ids":
            try:
                ids = ast.literal_eval(kw.value)
            except ValueError:
                return None
            return [str(i) for i in ids] if isinstance(ids, (list, tuple)) else None
    return None


def cases(path):
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), path)
    for node in tree.body:
        if not (isinstance(node, ast.FunctionDef) and node.name.startswith("test_")):
            continue
        params = [literal_ids(d) for d in node.decorator_list]
        params = [p for p in params if p is not None]
        args = {a.arg for a in node.args.args}
        waits = bool(args & {"robot_sim", "make_robot_sim"})
        # One parametrisation with written-out ids is split; anything else runs whole.
        if waits and len(params) == 1 and len(node.decorator_list) == 1:
            yield from ("%s[%s]" % (node.name, i) for i in params[0])
        else:
            yield node.name


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    for case in cases(sys.argv[1]):
        print(case)
