#!/usr/bin/env python3
"""Samples the memory of each of the program's processes every 10 s through a long recording, and
judges how fast each grows.

    growth.py PID SECONDS MARK [SERIES]

The memory bench's stage (bench/rss/run.sh) runs it in place of memory.py, with the same arguments:
sampling starts at once and goes on until SECONDS after the file MARK appears, which the stage makes
when the recording has begun. Every 10 s, of the program itself and of every process it started (the
web content and network processes, any launcher between), by pid: Private_Dirty, Anonymous and Pss
from /proc/PID/smaps_rollup. The growth of a process is the slope of the least-squares line through
its private dirty memory over the recording, leaving out the first two minutes (the pages' first
draws and the first pieces), given per 10 minutes; goal: at most 1 MiB per 10 minutes for every
process. Beside it: the same slope of its anonymous memory and its PSS, and the lowest private dirty
memory of each 5-minute window (a floor that rises in every window is a leak that no peak hides).
The load average of the machine is printed at the start and at the end. With SERIES, every sample
is written there as CSV. Exits 1 on a miss, or when a web content or network process is gone before
the end (its figures would not cover the recording); another child that ends is only named.
"""
import os
import sys
import time

# The process walk is the memory stage's own, so both stages count the same processes.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from memory import descendants, exe_name, slope_per_10_minutes  # noqa: E402

EVERY_SECONDS = 10
SETTLE_SECONDS = 120
WINDOW_SECONDS = 300
GOAL_MIB_PER_10_MINUTES = 1.0


def rollup(pid):
    out = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key in ("Private_Dirty", "Anonymous", "Pss"):
                    out[key] = int(rest.split()[0]) / 1024  # MiB
    except OSError:
        return None
    return out if "Private_Dirty" in out else None


def role(pid, program):
    if pid == program:
        return "the program"
    name = exe_name(pid)
    return {"WebKitWebProcess": "web content", "WebKitNetworkProcess": "network"}.get(name, name)


def load_text():
    one, five, fifteen = os.getloadavg()
    return f"load average {one:.2f} {five:.2f} {fifteen:.2f} on {os.cpu_count()} cores"


def main():
    program, seconds, mark = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    series = open(sys.argv[4], "w") if len(sys.argv) > 4 else None
    if series:
        series.write("second,recording,pid,process,private_dirty,anonymous,pss\n")
    print(f"sampling every {EVERY_SECONDS} s; {load_text()}", flush=True)
    # pid -> {"role", "samples": [(second from the recording's start, rollup)], "last": second}
    processes = {}
    start = time.monotonic()
    recording_from = None
    i = 0
    while recording_from is None or i * EVERY_SECONDS < recording_from + seconds:
        i += 1
        time.sleep(max(0.0, start + i * EVERY_SECONDS - time.monotonic()))
        now = i * EVERY_SECONDS
        if recording_from is None and os.path.exists(mark):
            recording_from = now
        own = rollup(program)
        if own is None:
            print(f"the program ended after {now} s", file=sys.stderr)
            return 1
        for pid in [program] + descendants(program):
            figures = own if pid == program else rollup(pid)
            if figures is None:
                continue
            entry = processes.setdefault(pid, {"role": role(pid, program), "samples": [], "last": now})
            entry["last"] = now
            if recording_from is not None:
                entry["samples"].append((now - recording_from, figures))
            if series:
                series.write(f"{now},{int(recording_from is not None)},{pid},{entry['role']},"
                             f"{figures['Private_Dirty']:.2f},{figures.get('Anonymous', 0):.2f},"
                             f"{figures.get('Pss', 0):.2f}\n")
        if recording_from is not None and (now - recording_from) % 300 == 0 and now > recording_from:
            parts = ", ".join(f"{e['role']} {e['samples'][-1][1]['Private_Dirty']:.1f} MiB"
                              for e in processes.values() if e["samples"] and e["last"] == now)
            print(f"  minute {(now - recording_from) // 60}: private dirty {parts}", flush=True)
    if series:
        series.close()

    end = i * EVERY_SECONDS
    status = 0
    print(f"{seconds // 60} minutes of recording, each process sampled every {EVERY_SECONDS} s; growth is the "
          f"slope of the least-squares line from minute {SETTLE_SECONDS // 60} on; {load_text()}")
    judged = 0
    for pid, entry in sorted(processes.items(), key=lambda item: (item[1]["role"] != "the program", item[0])):
        samples = [(t, f) for t, f in entry["samples"] if t >= SETTLE_SECONDS]
        if not samples:
            continue
        if entry["last"] != end:
            # A web content process that ends takes its growth with it: a new one starts small.
            lost = entry["role"] in ("web content", "network")
            print(f"{entry['role']} (pid {pid}) ended {(end - entry['last'])} s before the run did: not judged"
                  + (" MISSED" if lost else ""))
            status |= 1 if lost else 0
            continue

        def slope(key):
            return slope_per_10_minutes([(t, f.get(key, 0.0)) for t, f in samples])

        growth = slope("Private_Dirty")
        met = growth <= GOAL_MIB_PER_10_MINUTES
        status |= 0 if met else 1
        judged += 1
        first, last = samples[0][1]["Private_Dirty"], samples[-1][1]["Private_Dirty"]
        floors = []
        for w in range(SETTLE_SECONDS // WINDOW_SECONDS, samples[-1][0] // WINDOW_SECONDS + 1):
            window = [f["Private_Dirty"] for t, f in samples if w * WINDOW_SECONDS <= t < (w + 1) * WINDOW_SECONDS]
            if window:
                floors.append(f"{min(window):.1f}")
        print(f"{entry['role']} (pid {pid}): private dirty {first:.1f} -> {last:.1f} MiB, growth {growth:+.2f} MiB "
              f"per 10 minutes (goal <= {GOAL_MIB_PER_10_MINUTES:.0f} MiB per 10 minutes) {'met' if met else 'MISSED'}; "
              f"anonymous {slope('Anonymous'):+.2f}, PSS {slope('Pss'):+.2f} MiB per 10 minutes; lowest private "
              f"dirty of each 5 minutes: {' '.join(floors)} MiB")
    if judged == 0 or not any(e["role"] == "web content" for e in processes.values()):
        print("no web content process was sampled: the figures do not hold the webviews MISSED")
        status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
