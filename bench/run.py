#!/usr/bin/env python3
"""Times whole-process runs of PelquinCmd.exe under warm Wine prefixes.

Measured in a 32-bit prefix and in a 64-bit (WoW64) one, where users run the
32-bit image. Compared in each, taking turns run by run within each batch:
  tool   PelquinCmd.exe -OpenLeaveMode
  floor  an image with the same imports that only exits: the goal. The tool
         may take at most 1.05 of its time in either prefix, or this exits 1
  reg    reg add ... /v AwayModeEnabled /t REG_DWORD /d 1 /f, what a user would
         type instead: the 32-bit reg.exe, a 32-bit program like the tool;
         reported for comparison, without a goal
  reg64  in the 64-bit prefix also the system's own 64-bit reg.exe, which is
         what a prompt on 64-bit Windows runs; for comparison, without a goal
Against reg.exe the ratio is mostly Wine's process start, which the tool
cannot change; against the floor it is what the tool adds to a start.
Wine's start times come in steps of several milliseconds, so each time is
the median over batches of the mean of one batch, never a single run, and
each ratio the median over batches of the two commands' means in one batch.

  bench/run.py [--batches N] [--runs N] [--arch win32|win64 ...]   (from the repository root)
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.join(ROOT, "build", "win32", "bin")
WINE_RUN = os.path.join(ROOT, "tests", "wine", "wine-run.sh")
POWER = r"HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Power"
REG_ADD = ["add", POWER, "/v", "AwayModeEnabled", "/t", "REG_DWORD", "/d", "1", "/f"]

# What each prefix runs. A 32-bit image starts with plain `wine` in either;
# the 64-bit reg.exe needs Wine's 64-bit loader.
LANES = {
    "win32": {
        "tool": ["wine", os.path.join(BIN, "PelquinCmd.exe"), "-OpenLeaveMode"],
        "reg": ["wine", "reg", *REG_ADD],
        "floor": ["wine", os.path.join(BIN, "bench_floor.exe")],
    },
    "win64": {
        "tool": ["wine", os.path.join(BIN, "PelquinCmd.exe"), "-OpenLeaveMode"],
        "reg": ["wine", "reg", *REG_ADD],
        "reg64": ["/usr/lib/wine/wine64", r"C:\windows\system32\reg.exe", *REG_ADD],
        "floor": ["wine", os.path.join(BIN, "bench_floor.exe")],
    },
}
GOALS = {"floor": 1.05}  # tool's time over the other's, at most; the rest have none


def run(args, env):
    # Output to /dev/null, never a pipe: Wine's services would hold it open.
    subprocess.run(args, env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)


def measure(arch, commands, batches, runs):
    """Each command's median of batch means, in ms, in a warm prefix of its
    own, and the median over batches of the tool's batch mean over each
    other command's. Within a batch the commands take turns run by run, so a
    load that comes and goes on the machine falls on all of them alike."""
    prefix = os.path.join(ROOT, "build", "bench", f"wineprefix-{arch}")
    env = dict(os.environ, WINEARCH=arch, WINEPREFIX=prefix, WINEDEBUG="-all")
    os.makedirs(os.path.dirname(prefix), exist_ok=True)
    # Makes the prefix and a persistent server; a new prefix lacks the Power key.
    subprocess.run([WINE_RUN, arch, prefix, "reg", "add", POWER, "/f"], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    try:
        for args in commands.values():  # warm the caches once
            run(args, env)
        means = {name: [] for name in commands}
        names = list(commands)
        for batch in range(batches):
            order = names[batch % len(names):] + names[:batch % len(names)]
            spent = dict.fromkeys(names, 0.0)
            for _ in range(runs):
                for name in order:
                    start = time.perf_counter()
                    run(commands[name], env)
                    spent[name] += time.perf_counter() - start
            for name in names:
                means[name].append(spent[name] / runs)
    finally:
        subprocess.run([WINE_RUN, arch, prefix, "--stop"], check=False)
    medians = {name: statistics.median(v) * 1000 for name, v in means.items()}
    ratios = {name: statistics.median(t / o for t, o in zip(means["tool"], v))
              for name, v in means.items() if name != "tool"}
    return medians, ratios


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--batches", type=int, default=30)
    parser.add_argument("--runs", type=int, default=10, help="runs in one batch")
    parser.add_argument("--arch", choices=sorted(LANES), action="append",
                        help="prefix to measure (default: both)")
    opts = parser.parse_args()

    # Configured and built under the tree's build lock, which every build of
    # build/win32 takes: a second one waits for the first, and says so.
    lock = [os.path.join(ROOT, "cmake", "one-build-at-a-time.sh"), "--tree", os.path.join(ROOT, "build", "win32"),
            "--as", "bench/run.py: building PelquinCmd and bench_floor"]
    for cmd in (["cmake", "--preset", "win32"],
                ["cmake", "--build", "--preset", "win32", "--target", "PelquinCmd", "bench_floor"]):
        subprocess.run(lock + cmd, cwd=ROOT, check=True, stdout=subprocess.DEVNULL)

    ok = True
    print(f"{opts.batches} batches of {opts.runs} runs each, median of batch means:")
    for arch in opts.arch or list(LANES):
        medians, ratios = measure(arch, LANES[arch], opts.batches, opts.runs)
        print(f"{arch} prefix:")
        for name, args in LANES[arch].items():
            shown = " ".join(os.path.basename(a) if i == 1 else a for i, a in enumerate(args[1:], 1))
            print(f"  {name:5}  {medians[name]:7.2f} ms   {shown}")
        for other, ratio in ratios.items():
            if other in GOALS:
                met = ratio <= GOALS[other]
                ok &= met
                verdict = f"goal at most {GOALS[other]:.2f}: {'met' if met else 'MISSED'}"
            else:
                verdict = "for comparison, no goal"
            print(f"  tool / {other:5} = {ratio:.3f}   ({verdict})")
    if not ok:
        print(f"the tool took more than {GOALS['floor']:.2f} of the floor image in a prefix")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
