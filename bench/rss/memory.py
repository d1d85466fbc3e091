#!/usr/bin/env python3
"""Samples the memory of the program's own process and of the processes it started, once a second.

    memory.py PID SECONDS

Each second: VmRSS and VmHWM (/proc/PID/status), PSS and private memory (Private_Clean +
Private_Dirty of /proc/PID/smaps_rollup) of the program itself, and the PSS of WebKit's web
content processes and of its other children apart. Then prints the peak and the mean of the last
minute of each, the growth (mean own PSS of the last minute against that of the run's middle
minute: minutes 10 and 5 of a 10-minute run), each beside its goal, and exits 1 on a miss.
"""
import os
import sys
import time

GOAL_PSS_MIB = 60.0
GOAL_PRIVATE_MIB = 20.0
GOAL_GROWTH_MIB = 1.0


def fields(path, names):
    out = {}
    try:
        with open(path) as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key in names:
                    out[key] = int(rest.split()[0])  # kB
    except OSError:
        pass
    return out


def children_of():
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rfind(")") + 2:].split()[1])
        parents.setdefault(ppid, []).append(int(entry))
    return parents


def descendants(pid):
    parents = children_of()
    out, todo = [], [pid]
    while todo:
        for child in parents.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


def exe_name(pid):
    try:
        return os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        return "?"


def sample(pid):
    status = fields(f"/proc/{pid}/status", {"VmRSS", "VmHWM"})
    rollup = fields(f"/proc/{pid}/smaps_rollup", {"Pss", "Private_Clean", "Private_Dirty"})
    if "Pss" not in rollup:
        return None
    web = other = 0
    web_count = 0
    for child in descendants(pid):
        pss = fields(f"/proc/{child}/smaps_rollup", {"Pss"}).get("Pss", 0)
        if exe_name(child) == "WebKitWebProcess":
            web += pss
            web_count += 1
        else:
            other += pss
    return {
        "rss": status.get("VmRSS", 0) / 1024,
        "hwm": status.get("VmHWM", 0) / 1024,
        "pss": rollup["Pss"] / 1024,
        "private": (rollup.get("Private_Clean", 0) + rollup.get("Private_Dirty", 0)) / 1024,
        "web": web / 1024,
        "web_count": web_count,
        "other": other / 1024,
    }


def mean(values):
    return sum(values) / len(values) if values else float("nan")


def main():
    pid, seconds = int(sys.argv[1]), int(sys.argv[2])
    samples = []
    start = time.monotonic()
    for i in range(seconds):
        # On a steady one-second beat, whatever a sample cost.
        time.sleep(max(0.0, start + i + 1 - time.monotonic()))
        s = sample(pid)
        if s is None:
            print(f"the program ended after {i} s", file=sys.stderr)
            return 1
        samples.append(s)
        if (i + 1) % 60 == 0:
            print(f"  minute {(i + 1) // 60}: own PSS {s['pss']:.1f} MiB, private {s['private']:.1f} MiB, "
                  f"RSS {s['rss']:.1f} MiB; web content {s['web']:.1f} MiB", flush=True)

    minute = min(60, len(samples))
    last = samples[-minute:]
    # The middle minute: minute 5 of ten.
    middle_end = len(samples) // 2
    middle = samples[max(0, middle_end - minute):middle_end] or samples[:minute]
    status = 0

    def line(label, key, goal=None):
        nonlocal status
        peak = max(s[key] for s in samples)
        last_mean = mean([s[key] for s in last])
        text = f"{label:<30} peak {peak:7.1f} MiB, mean of the last minute {last_mean:7.1f} MiB"
        if goal is not None:
            met = peak <= goal
            status |= 0 if met else 1
            text += f" (goal <= {goal:.0f} MiB) {'met' if met else 'MISSED'}"
        print(text)

    print(f"{len(samples)} samples, one a second, while recording")
    line("own PSS", "pss", GOAL_PSS_MIB)
    line("own private", "private", GOAL_PRIVATE_MIB)
    line("own RSS (shared libraries too)", "rss")
    line("own VmHWM", "hwm")
    line("web content processes' PSS", "web")
    line("other children's PSS", "other")
    print(f"web content processes: {samples[-1]['web_count']}")
    growth = mean([s["pss"] for s in last]) - mean([s["pss"] for s in middle])
    met = growth <= GOAL_GROWTH_MIB
    status |= 0 if met else 1
    print(f"own PSS growth, last minute against minute {middle_end // 60 or 1}: {growth:+.2f} MiB "
          f"(goal <= {GOAL_GROWTH_MIB:.0f} MiB) {'met' if met else 'MISSED'}")
    return status


if __name__ == "__main__":
    sys.exit(main())
