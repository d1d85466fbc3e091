#!/usr/bin/env python3
"""Samples the memory of the program's own process and of the processes it started, once a second.

    memory.py PID SECONDS MARK [SERIES]

Sampling starts at once (the program's start-up is in the series too) and goes on until SECONDS
after the file MARK appears, which the caller makes when the recording has begun. Each second: VmRSS
and VmHWM (/proc/PID/status), PSS and private memory (Private_Clean + Private_Dirty of
/proc/PID/smaps_rollup) and anonymous memory (Pss_Anon: heap, arenas, stacks) of the program itself,
and the PSS of WebKit's web content processes and of its other children apart. Prints the peak over
the whole run and the peak while recording (the goals' window) with the second each falls on, the
mean of the last minute, the growth (mean own PSS of the last minute against that of the recording's
middle minute: minutes 10 and 5 of a 10-minute run), each beside its goal, then where the private
memory sits at the end, by mapping, and the program's threads. A library's pages count as private
only while no other process maps them, so PSS and private memory fall whenever another WebKit
program runs on the machine; the anonymous memory is ours alone and does not. With SERIES, every
sample is written there as CSV. Exits 1 on a miss.
"""
import collections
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


def thread_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return 0


def sample(pid):
    status = fields(f"/proc/{pid}/status", {"VmRSS", "VmHWM"})
    rollup = fields(f"/proc/{pid}/smaps_rollup", {"Pss", "Pss_Anon", "Private_Clean", "Private_Dirty"})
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
        "anon": rollup.get("Pss_Anon", 0) / 1024,
        "web": web / 1024,
        "web_count": web_count,
        "other": other / 1024,
        "threads": thread_count(pid),
    }


def private_by_mapping(pid):
    """Private_Clean + Private_Dirty in kB per mapping name; anonymous mappings as "[anon]"."""
    out = collections.Counter()
    name = None
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                head = line.split()
                if not head:
                    continue
                if "-" in head[0] and not head[0].endswith(":"):
                    name = head[5] if len(head) > 5 else "[anon]"
                elif head[0] in ("Private_Clean:", "Private_Dirty:"):
                    out[name] += int(head[1])
    except OSError:
        pass
    return out


def thread_names(pid):
    names = collections.Counter()
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{task}/comm") as f:
                    names[f.read().strip()] += 1
            except OSError:
                pass
    except OSError:
        pass
    return names


def mean(values):
    return sum(values) / len(values) if values else float("nan")


def main():
    pid, seconds, mark = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    series = open(sys.argv[4], "w") if len(sys.argv) > 4 else None
    if series:
        series.write("second,recording,pss,private,anon,rss,hwm,web,other,threads\n")
    samples = []  # (second since start, recording, sample)
    start = time.monotonic()
    recording_from = None
    i = 0
    while recording_from is None or i < recording_from + seconds:
        i += 1
        # On a steady one-second beat, whatever a sample cost.
        time.sleep(max(0.0, start + i - time.monotonic()))
        if recording_from is None and os.path.exists(mark):
            recording_from = i
        s = sample(pid)
        if s is None:
            print(f"the program ended after {i} s", file=sys.stderr)
            return 1
        recording = recording_from is not None
        samples.append((i, recording, s))
        if series:
            series.write(f"{i},{int(recording)},{s['pss']:.2f},{s['private']:.2f},{s['anon']:.2f},{s['rss']:.2f},{s['hwm']:.2f},"
                         f"{s['web']:.2f},{s['other']:.2f},{s['threads']}\n")
        if recording and (i - recording_from + 1) % 60 == 0:
            print(f"  minute {(i - recording_from + 1) // 60}: own PSS {s['pss']:.1f} MiB, private "
                  f"{s['private']:.1f} MiB, RSS {s['rss']:.1f} MiB, {s['threads']} threads; web content "
                  f"{s['web']:.1f} MiB", flush=True)
    if series:
        series.close()

    during = [s for _, rec, s in samples if rec]
    minute = min(60, len(during))
    last = during[-minute:]
    # The middle minute: minute 5 of ten.
    middle_end = len(during) // 2
    middle = during[max(0, middle_end - minute):middle_end] or during[:minute]
    status = 0

    def at(key, pool):
        second, _, s = max(pool, key=lambda t: t[2][key])
        return s[key], second - recording_from

    def line(label, key, goal=None):
        nonlocal status
        overall, overall_at = at(key, samples)
        peak, peak_at = at(key, [t for t in samples if t[1]])
        last_mean = mean([s[key] for s in last])
        text = (f"{label:<30} peak while recording {peak:6.1f} MiB (at {peak_at:+4d} s), overall "
                f"{overall:6.1f} MiB (at {overall_at:+4d} s), mean of the last minute {last_mean:6.1f} MiB")
        if goal is not None:
            met = peak <= goal
            status |= 0 if met else 1
            text += f" (goal <= {goal:.0f} MiB) {'met' if met else 'MISSED'}"
        print(text)

    print(f"{len(samples)} samples, one a second, {recording_from} s of them before the recording began "
          f"(times below are from its start)")
    line("own PSS", "pss", GOAL_PSS_MIB)
    line("own private", "private", GOAL_PRIVATE_MIB)
    line("own anonymous memory", "anon")
    line("own RSS (shared libraries too)", "rss")
    line("own VmHWM", "hwm")
    line("web content processes' PSS", "web")
    line("other children's PSS", "other")
    print(f"web content processes: {during[-1]['web_count']}")
    growth = mean([s["pss"] for s in last]) - mean([s["pss"] for s in middle])
    met = growth <= GOAL_GROWTH_MIB
    status |= 0 if met else 1
    print(f"own PSS growth, last minute against minute {middle_end // 60 or 1}: {growth:+.2f} MiB "
          f"(goal <= {GOAL_GROWTH_MIB:.0f} MiB) {'met' if met else 'MISSED'}")

    # Beside the goal's figure: the PSS of shared pages swings with other programs, this does not.
    anon_growth = mean([s["anon"] for s in last]) - mean([s["anon"] for s in middle])
    print(f"own anonymous memory growth, same minutes: {anon_growth:+.2f} MiB")

    by_mapping = private_by_mapping(pid)
    total = sum(by_mapping.values())
    print(f"own private memory at the end, by mapping ({total / 1024:.1f} MiB):")
    shown = 0
    for name, kb in by_mapping.most_common(12):
        print(f"  {kb / 1024:6.1f} MiB  {name}")
        shown += kb
    print(f"  {(total - shown) / 1024:6.1f} MiB  the rest")
    names = thread_names(pid)
    print(f"threads ({sum(names.values())}): "
          + ", ".join(f"{n} x{c}" if c > 1 else n for n, c in sorted(names.items())))
    return status


if __name__ == "__main__":
    sys.exit(main())
