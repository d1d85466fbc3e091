#!/usr/bin/env python3
"""The program's CPU time and wake-ups while it records, beside the piece writer's own CPU time.

    cpu.py PID SECONDS MARK

Waits for the file MARK (the caller makes it once the recording has begun), lets the recording
settle for a few seconds, then reads the program's own process over SECONDS: its CPU time (user +
system of every thread, those that ended included, /proc/PID/stat) and its wake-ups (the voluntary
and involuntary context switches of each thread, /proc/PID/task/*/status; a thread that ends within
the window takes its count with it, which the table says). Prints each figure beside its goal and
the threads that wake most; the processes the program started are shown apart and not judged, but
for the web content process, which with every window hidden is judged on its own (at most 0.2 s of
CPU per minute). The peer is the writer alone on the same audio of both tracks: the piece-writer bench
WRITER_BENCH on WRITER_MINUTES minutes of it, run right before the window and again right after it
(this machine's speed drifts by a fifth from one minute to the next), the mean of the two.
Exits 1 on a miss.
"""
import collections
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "rss"))
from memory import descendants  # noqa: E402  (the processes the program started)

GOAL_CPU_RATIO = 1.3
GOAL_WAKEUPS_PER_S = 60.0
GOAL_WEB_CPU_PER_MIN = 0.2
SETTLE_S = 5
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User + system time of the process and every thread it had, in seconds."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return None
    rest = stat[stat.rfind(")") + 2:].split()
    return (int(rest[11]) + int(rest[12])) / TICKS  # utime, stime


def switches(pid, tid):
    """(voluntary, involuntary) context switches of one thread so far."""
    voluntary = involuntary = 0
    try:
        with open(f"/proc/{pid}/task/{tid}/status") as f:
            for line in f:
                if line.startswith("voluntary_ctxt_switches:"):
                    voluntary = int(line.split()[1])
                elif line.startswith("nonvoluntary_ctxt_switches:"):
                    involuntary = int(line.split()[1])
    except OSError:
        return None
    return voluntary, involuntary


def thread_cpu(pid, tid):
    try:
        with open(f"/proc/{pid}/task/{tid}/stat") as f:
            stat = f.read()
    except OSError:
        return 0.0
    rest = stat[stat.rfind(")") + 2:].split()
    return (int(rest[11]) + int(rest[12])) / TICKS


def threads(pid):
    """{tid: (name, (voluntary, involuntary) context switches, CPU seconds)} of the process now."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        count = switches(pid, tid)
        if count is not None:
            out[tid] = (name, count, thread_cpu(pid, tid))
    return out


def snapshot(pid):
    kids = {}
    for kid in descendants(pid):
        cpu = cpu_seconds(kid)
        if cpu is not None:
            kids[kid] = (cpu, sum(n[0] for _, n, _ in threads(kid).values()))
    return time.monotonic(), cpu_seconds(pid), threads(pid), kids


def exe_name(pid):
    try:
        return os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        return ""


def writer_alone(bench, minutes):
    """The writer alone's CPU seconds from one run of the piece-writer bench, or None."""
    try:
        out = subprocess.run([bench, "--minutes", str(minutes), "--no-opusenc"], capture_output=True, text=True,
                             timeout=600).stdout
    except (OSError, subprocess.TimeoutExpired):
        return None
    found = re.search(r"^writer alone: ([0-9.]+) s CPU", out, re.MULTILINE)
    return float(found.group(1)) if found else None


def main():
    pid, seconds, mark = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    bench, writer_minutes = os.environ["WRITER_BENCH"], int(os.environ["WRITER_MINUTES"])
    while not os.path.exists(mark):
        if cpu_seconds(pid) is None:
            print("the program ended before it recorded", file=sys.stderr)
            return 1
        time.sleep(0.2)
    time.sleep(SETTLE_S)
    before = writer_alone(bench, writer_minutes)
    t0, cpu0, threads0, kids0 = snapshot(pid)
    time.sleep(seconds)
    t1, cpu1, threads1, kids1 = snapshot(pid)
    if cpu0 is None or cpu1 is None:
        print("the program ended while it was measured", file=sys.stderr)
        return 1
    window = t1 - t0
    after = writer_alone(bench, writer_minutes)
    if before is None or after is None:
        print("the piece-writer bench gave no writer figure", file=sys.stderr)
        return 1
    print(f"the writer alone: {before:.3f} s CPU before the window, {after:.3f} s after, "
          f"for {writer_minutes} min of both tracks")

    per_thread = []
    for tid, (name, count, cpu) in threads1.items():
        _, count0, cpu_0 = threads0.get(tid, (name, (0, 0), 0.0))  # a thread started in the window counts from 0
        per_thread.append((count[0] - count0[0], name, cpu - cpu_0, count[1] - count0[1]))
    ended = [name for tid, (name, _, _) in threads0.items() if tid not in threads1]
    wakeups = sum(n for n, *_ in per_thread) / window
    preemptions = sum(p for *_, p in per_thread) / window

    cpu_per_min = (cpu1 - cpu0) / window * 60
    peer_per_min = (before + after) / 2 / writer_minutes
    ratio = cpu_per_min / peer_per_min if peer_per_min > 0 else float("inf")
    misses = 0
    verdict = "met" if ratio <= GOAL_CPU_RATIO else "MISSED"
    misses += verdict == "MISSED"
    print(f"CPU while recording: {cpu_per_min:.2f} s per minute ({cpu_per_min / 60 * 100:.1f} % of a core), "
          f"{ratio:.2f} x the writer alone's {peer_per_min:.2f} s for the same audio "
          f"(goal <= {GOAL_CPU_RATIO} x) {verdict}")
    verdict = "met" if wakeups <= GOAL_WAKEUPS_PER_S else "MISSED"
    misses += verdict == "MISSED"
    print(f"wake-ups while recording: {wakeups:.0f} per second over {window:.0f} s, "
          f"{len(threads1)} threads (goal <= {GOAL_WAKEUPS_PER_S:.0f}) {verdict}")
    print(f"preemptions while recording (involuntary switches, not judged): {preemptions:.0f} per second")
    print("threads waking most: wake-ups per second, preemptions per second, CPU seconds per minute")
    by_name = collections.Counter()
    preempted_by_name = collections.Counter()
    cpu_by_name = collections.Counter()
    for n, name, cpu, preempted in per_thread:
        by_name[name] += n
        preempted_by_name[name] += preempted
        cpu_by_name[name] += cpu
    for name, n in by_name.most_common(12):
        print(f"  {n / window:7.1f}  {preempted_by_name[name] / window:7.1f}  {cpu_by_name[name] / window * 60:5.2f}  {name}")
    if ended:
        print(f"  threads that ended in the window (their wake-ups are not counted): {', '.join(sorted(ended))}")
    kids = set(kids0) & set(kids1)
    kid_cpu = sum(kids1[k][0] - kids0[k][0] for k in kids)
    kid_wakeups = sum(kids1[k][1] - kids0[k][1] for k in kids)
    print(f"processes the program started (not judged): {len(kids)}, "
          f"{kid_cpu / window * 60:.2f} s CPU per minute, {kid_wakeups / window:.0f} wake-ups per second")
    # The web content process draws the six pages; with every window hidden it has nothing to draw.
    web = [k for k in kids if exe_name(k) == "WebKitWebProcess"]
    if web:
        web_cpu = sum(kids1[k][0] - kids0[k][0] for k in web) / window * 60
        web_wakeups = sum(kids1[k][1] - kids0[k][1] for k in web) / window
        verdict = "met" if web_cpu <= GOAL_WEB_CPU_PER_MIN else "MISSED"
        misses += verdict == "MISSED"
        print(f"web content process, every window hidden: {web_cpu:.2f} s CPU per minute, "
              f"{web_wakeups:.0f} wake-ups per second (goal <= {GOAL_WEB_CPU_PER_MIN} s per minute) {verdict}")
    return 1 if misses else 0


if __name__ == "__main__":
    sys.exit(main())
