#!/usr/bin/python3
"""Runs the shell blocks of the READMEs as a user pastes them, so that they cannot drift.

Every ```sh block of README.md, sim/README.md and examples/*/README.md runs, whole and as
written, in that order, in one scratch copy of the tree (tracked and untracked files, not the
build directories), from its top, each in a bash of its own with errexit and pipefail, inside a
network namespace of its own (loopback only), so that port 8101 is free and nothing reaches the
network. A block preceded by the line `<!-- not run: REASON -->` is skipped. HOME is a scratch
directory and PREFIX a scratch install prefix, which CMAKE_PREFIX_PATH, PKG_CONFIG_PATH,
LD_LIBRARY_PATH and PATH point at: a block installs with `--prefix "${PREFIX:-/usr/local}"`.
Whatever a block left running is stopped after it. A failed block is named by its file and line.
The blocks build as they are written, but through ccache (when installed), in the user's own
cache: a source compiled alike by an earlier block or an earlier run (the same flags, in another
build directory or scratch tree) is not compiled again; this run's hits and misses are printed at
the end.

Usage: scripts/readme-blocks.py [--keep] [--list] [FILE...]
"""

import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
BLOCK_TIMEOUT_S = 1200  # a block may build the whole project
NOT_RUN = re.compile(r"^<!--\s*not run:\s*(.+?)\s*-->\s*$")
FENCE = re.compile(r"^(\s*)(```+)\s*([A-Za-z0-9_+-]*)\s*$")
IN_NAMESPACE = "README_BLOCKS_NETNS"


def default_files():
    files = ["README.md", "sim/README.md"]
    files += sorted(os.path.relpath(p, ROOT) for p in glob.glob(os.path.join(ROOT, "examples/*/README.md")))
    return [f for f in files if os.path.exists(os.path.join(ROOT, f))]


def blocks(path):
    """Yields (line, language, text, skip reason or None) for each fenced block of a file."""
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        lines = f.read().split("\n")
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        indent, fence, lang = m.group(1), m.group(2), m.group(3)
        start = i + 1
        prev = next((lines[j] for j in range(i - 1, -1, -1) if lines[j].strip()), "")
        reason = NOT_RUN.match(prev.strip())
        body = []
        i += 1
        while i < len(lines) and not re.match(r"^\s*" + fence + r"\s*$", lines[i]):
            line = lines[i]
            body.append(line[len(indent):] if line.startswith(indent) else line.lstrip())
            i += 1
        if i == len(lines):
            raise SystemExit(f"{path}:{start}: the block has no closing {fence}")
        i += 1
        yield start, lang, "\n".join(body) + "\n", reason.group(1) if reason else None


def copy_tree(dest):
    """The tree as the user has it: tracked and untracked files, without ignored ones (build/)."""
    git = subprocess.run(["git", "-C", ROOT, "ls-files", "-z", "--cached", "--others",
                          "--exclude-standard"], capture_output=True)
    if git.returncode == 0:
        files = list(filter(None, git.stdout.decode().split("\0")))
    else:  # not a git checkout: everything but the build directories
        files = []
        for top, dirs, names in os.walk(ROOT):
            dirs[:] = [d for d in dirs if not (top == ROOT and (d.startswith("build") or d == ".git"))]
            files += [os.path.relpath(os.path.join(top, n), ROOT) for n in names]
    for rel in files:
        src = os.path.join(ROOT, rel)
        if not os.path.lexists(src):  # deleted but not yet committed
            continue
        target = os.path.join(dest, rel)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(src, target, follow_symlinks=False)


def stop_group(pgid):
    """Ends what a block left running (servers started with &), TERM first, then KILL."""
    for sig, grace in ((signal.SIGTERM, 5.0), (signal.SIGKILL, 5.0)):
        try:
            os.killpg(pgid, sig)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + grace
        while time.monotonic() < deadline:
            try:
                os.killpg(pgid, 0)
            except ProcessLookupError:
                return
            time.sleep(0.05)


def run_block(path, line, text, tree, env, logs):
    name = f"{path.replace('/', '_')}-{line}"
    script = os.path.join(logs, name + ".sh")
    log = os.path.join(logs, name + ".log")
    with open(script, "w", encoding="utf-8") as f:
        f.write(text)
    with open(log, "wb") as out:
        proc = subprocess.Popen(["bash", "-e", "-o", "pipefail", script], cwd=tree, env=env,
                                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                start_new_session=True)
        try:
            status = proc.wait(timeout=BLOCK_TIMEOUT_S)
            why = f"exited with status {status}"
        except subprocess.TimeoutExpired:
            status, why = -1, f"did not finish within {BLOCK_TIMEOUT_S} s"
        stop_group(proc.pid)
        proc.wait()
    if status == 0:
        return None
    with open(log, encoding="utf-8", errors="replace") as f:
        tail = f.read().splitlines()[-30:]
    return f"{path}:{line}: the sh block {why}; the end of its output:\n" + "\n".join(
        "    " + t for t in tail)


def ccache_counts(ccache, env):
    """The cache's (hits, misses) so far."""
    stats = subprocess.run([ccache, "--print-stats"], env=env, capture_output=True, text=True)
    counts = dict(l.split("\t", 1) for l in stats.stdout.splitlines() if "\t" in l)
    hits = sum(int(counts.get(k, 0)) for k in ("direct_cache_hit", "preprocessed_cache_hit"))
    return hits, int(counts.get("cache_miss", 0))


def enter_namespace():
    """Re-runs this script in a network namespace of its own, with loopback up."""
    if os.environ.get(IN_NAMESPACE) == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    env = dict(os.environ, **{IN_NAMESPACE: "1"})
    argv = [sys.executable, os.path.realpath(__file__)] + sys.argv[1:]
    for unshare in (["unshare", "-n"], ["unshare", "-r", "-n"]):
        probe = subprocess.run(unshare + ["true"], capture_output=True)
        if probe.returncode == 0:
            os.execvpe(unshare[0], unshare + argv, env)
    raise SystemExit("readme-blocks: cannot make a network namespace (unshare -n): "
                     + probe.stderr.decode().strip())


def main():
    args = sys.argv[1:]
    keep = "--keep" in args
    listing = "--list" in args
    files = [a for a in args if not a.startswith("--")] or default_files()
    found = [(f, *b) for f in files for b in blocks(f)]
    runs = [(f, line, text) for f, line, lang, text, reason in found if lang == "sh" and not reason]
    if listing:
        for f, line, lang, text, reason in found:
            if lang == "sh":
                print(f"{f}:{line}: " + (f"not run: {reason}" if reason else "runs"))
        return 0
    enter_namespace()

    scratch = tempfile.mkdtemp(prefix="readme-blocks-")
    tree, home, prefix, logs = (os.path.join(scratch, d) for d in ("tree", "home", "prefix", "logs"))
    for d in (tree, home, prefix, logs):
        os.makedirs(d)
    copy_tree(tree)
    env = dict(os.environ)
    env.pop(IN_NAMESPACE, None)
    env.update(HOME=home, PREFIX=prefix, CMAKE_PREFIX_PATH=prefix,
               PKG_CONFIG_PATH=os.path.join(prefix, "lib", "pkgconfig"),
               LD_LIBRARY_PATH=os.path.join(prefix, "lib"),
               PATH=os.path.join(prefix, "bin") + os.pathsep + env.get("PATH", ""))
    ccache = shutil.which("ccache")
    if ccache:
        # The cache of the user's own HOME (the blocks get a scratch one). Hashed relative to the
        # tree and without the build directory, so build/py and build/dev share what
        # build/example compiled, and the scratch tree of the next run finds it too.
        cache_dir = subprocess.run([ccache, "-k", "cache_dir"], capture_output=True,
                                   text=True).stdout.strip()
        env.update(CMAKE_C_COMPILER_LAUNCHER=ccache, CMAKE_CXX_COMPILER_LAUNCHER=ccache,
                   CCACHE_DIR=cache_dir or os.path.join(scratch, "ccache"), CCACHE_BASEDIR=tree,
                   CCACHE_NOHASHDIR="1")
        before = ccache_counts(ccache, env)
    failures = []
    for f, line, lang, text, reason in found:
        if lang != "sh":
            continue
        if reason:
            print(f"{f}:{line}: not run ({reason})", flush=True)
            continue
        started = time.monotonic()
        failure = run_block(f, line, text, tree, env, logs)
        took = time.monotonic() - started
        print(f"{f}:{line}: {'FAILED' if failure else 'ok'} ({took:.1f} s)", flush=True)
        if failure:
            failures.append(failure)
    if ccache:
        # Counted as the difference of the cache's totals: builds running beside (the test
        # command's own) may add to them.
        after = ccache_counts(ccache, env)
        hits, misses = (after[i] - before[i] for i in range(2))
        print(f"readme-blocks: ccache: about {hits} compilations reused, {misses} compiled",
              flush=True)
    if keep or failures:
        print(f"readme-blocks: the tree, the blocks and their output are in {scratch}")
    if not keep and not failures:
        shutil.rmtree(scratch, ignore_errors=True)
    for failure in failures:
        print(failure)
    print(f"readme-blocks: {len(runs) - len(failures)} of {len(runs)} blocks passed"
          + (f", failed: {', '.join(x.split(': ')[0] for x in failures)}" if failures else ""))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
