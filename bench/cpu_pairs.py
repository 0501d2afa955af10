#!/usr/bin/python3
"""CPU time (user + system) of two commands run in turn, `runs` times: each command's median
and the median of the pairwise ratios (first ÷ second), for wall time as well. One warm-up
run of each first.
    cpu_pairs.py runs NAME1 'COMMAND1' NAME2 'COMMAND2'
Also prints the most memory (maximum resident set) each command used. A command may be
`sh -c '...'` to prepare its files before the timed program; that preparation is timed too."""
import os
import resource
import shlex
import statistics
import subprocess
import sys
import time


def run(command):
    """CPU seconds, peak kilobytes and wall seconds of one run of the command (a shell word list)."""
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        with open(os.devnull, "wb") as null:
            os.dup2(null.fileno(), 1)
            os.dup2(null.fileno(), 2)
        args = shlex.split(command)
        env = dict(os.environ)
        while args and "=" in args[0] and not args[0].startswith("/"):
            key, value = args.pop(0).split("=", 1)
            env[key] = value
        os.execvpe(args[0], args, env)
    _, status, usage = os.wait4(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed: {command}")
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss, time.monotonic() - start


def main():
    runs = int(sys.argv[1])
    (name1, command1), (name2, command2) = zip(sys.argv[2::2], sys.argv[3::2])
    run(command1), run(command2)
    first, second = [], []
    for _ in range(runs):
        first.append(run(command1))
        second.append(run(command2))
    for name, results in ((name1, first), (name2, second)):
        cpu = [c for c, _, _ in results]
        wall = [w for _, _, w in results]
        print(f"{name:40s} CPU median {statistics.median(cpu):.3f} s (min {min(cpu):.3f}, max {max(cpu):.3f}), "
              f"wall median {statistics.median(wall):.3f} s, memory {max(m for _, m, _ in results) / 1024:.0f} MB")
    for what, i in (("CPU", 0), ("wall", 2)):
        ratios = [a[i] / b[i] for a, b in zip(first, second)]
        print(f"{name1} ÷ {name2}: median of {runs} pairwise {what} ratios {statistics.median(ratios):.3f} "
              f"(min {min(ratios):.3f}, max {max(ratios):.3f})")


if __name__ == "__main__":
    main()
