#!/usr/bin/python3
"""Whole runs taken in turns: each round runs every command once, in a random order, so that
a machine whose speed drifts weighs on all alike. Prints each command's median and its ratio
to the last command (the reference). Run where 127.0.0.1:8101 serves (bench/rows.sh starts
robot-sim in a private network namespace), in a directory holding datos.txt.
Usage: whole_run.py ROUNDS NAME=COMMAND... REFERENCE_NAME=COMMAND"""
import os
import random
import statistics
import sys
import time

rounds = int(sys.argv[1])
commands = dict(arg.split("=", 1) for arg in sys.argv[2:])
names = list(commands)
runs = {name: [] for name in names}
quiet = [(os.POSIX_SPAWN_DUP2, os.open(os.devnull, os.O_WRONLY), 1),
         (os.POSIX_SPAWN_DUP2, os.open(os.devnull, os.O_WRONLY), 2)]
warmup = max(5, rounds // 25)
for round_ in range(rounds + warmup):
    for name in random.sample(names, len(names)):
        start = time.perf_counter_ns()
        pid = os.posix_spawn(commands[name], [commands[name]], os.environ, file_actions=quiet)
        _, status = os.waitpid(pid, 0)
        elapsed = time.perf_counter_ns() - start
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit("%s failed in round %d" % (name, round_))
        if round_ >= warmup:
            runs[name].append(elapsed)
reference = statistics.median(runs[names[-1]])
for name in names:
    median = statistics.median(runs[name])
    print("whole run %-24s median %.3f ms  ratio %.3f" % (name, median / 1e6, median / reference))
