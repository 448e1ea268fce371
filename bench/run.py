#!/usr/bin/env python3
"""Times whole-process runs of PelquinCmd.exe under one warm Wine prefix.

Compared, in alternating batches:
  tool   PelquinCmd.exe -OpenLeaveMode
  reg    reg add ... /v AwayModeEnabled /t REG_DWORD /d 1 /f, what a user would type instead
  floor  an image with the same imports that only exits
Wine's start times come in steps of several milliseconds, so each figure is
the median over batches of the mean of one batch, never a single run.

  bench/run.py [--batches N] [--runs N]     (from the repository root)
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.join(ROOT, "build", "win32", "bin")
PREFIX = os.path.join(ROOT, "build", "bench", "wineprefix")
WINE_RUN = os.path.join(ROOT, "tests", "wine", "wine-run.sh")
POWER = r"HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Power"

COMMANDS = {
    "tool": [os.path.join(BIN, "PelquinCmd.exe"), "-OpenLeaveMode"],
    "reg": ["reg", "add", POWER, "/v", "AwayModeEnabled", "/t", "REG_DWORD", "/d", "1", "/f"],
    "floor": [os.path.join(BIN, "bench_floor.exe")],
}
GOALS = {"reg": 0.30, "floor": 1.10}  # tool's time over the other's, at most


def run(args, env):
    # Output to /dev/null, never a pipe: Wine's services would hold it open.
    subprocess.run(["wine", *args], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--batches", type=int, default=15)
    parser.add_argument("--runs", type=int, default=10, help="runs in one batch")
    opts = parser.parse_args()

    for cmd in (["cmake", "--preset", "win32"],
                ["cmake", "--build", "--preset", "win32", "--target", "PelquinCmd", "bench_floor"]):
        subprocess.run(cmd, cwd=ROOT, check=True, stdout=subprocess.DEVNULL)

    env = dict(os.environ, WINEARCH="win32", WINEPREFIX=PREFIX, WINEDEBUG="-all")
    os.makedirs(os.path.dirname(PREFIX), exist_ok=True)
    # Makes the prefix and a persistent server; a new prefix lacks the Power key.
    subprocess.run([WINE_RUN, "win32", PREFIX, "reg", "add", POWER, "/f"], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    try:
        for args in COMMANDS.values():  # warm the caches once
            run(args, env)
        means = {name: [] for name in COMMANDS}
        names = list(COMMANDS)
        for batch in range(opts.batches):
            order = names[batch % len(names):] + names[:batch % len(names)]
            for name in order:
                start = time.perf_counter()
                for _ in range(opts.runs):
                    run(COMMANDS[name], env)
                means[name].append((time.perf_counter() - start) / opts.runs)
    finally:
        subprocess.run([WINE_RUN, "win32", PREFIX, "--stop"], check=False)

    medians = {name: statistics.median(v) * 1000 for name, v in means.items()}
    print(f"{opts.batches} batches of {opts.runs} runs each, median of batch means:")
    for name, args in COMMANDS.items():
        print(f"  {name:5}  {medians[name]:7.2f} ms   {' '.join(os.path.basename(a) if i == 0 else a for i, a in enumerate(args))}")
    ok = True
    for other, goal in GOALS.items():
        ratio = medians["tool"] / medians[other]
        met = ratio <= goal
        ok &= met
        print(f"  tool / {other:5} = {ratio:.3f}   (goal at most {goal:.2f}: {'met' if met else 'MISSED'})")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
