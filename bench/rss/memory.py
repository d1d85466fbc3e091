#!/usr/bin/env python3
"""Samples the memory of the program's own process and of the processes it started, once a second.

    memory.py PID SECONDS MARK [SERIES]

Sampling starts at once (the program's start-up is in the series too) and goes on until SECONDS
after the file MARK appears, which the caller makes when the recording has begun. Each second, of the
program itself: its anonymous memory (Anonymous of /proc/PID/smaps_rollup: heap, arenas, stacks), its
unique resident memory (from /proc/PID/smaps: the dirty private pages of every mapping, and the clean
private pages of its anonymous mappings and of its own executable), PSS, private memory
(Private_Clean + Private_Dirty), VmRSS and VmHWM; the PSS of WebKit's web content processes and of its
other children apart; and whether another WebKit program runs on the machine (a WebKit helper process
that is not ours). A shared library's pages count as private, and weigh fully in PSS, only while no
other process maps them, so PSS and private memory swing by tens of MiB with other WebKit programs;
the anonymous and unique memory are the program's alone and are the figures judged. PSS is judged
only over the seconds no other WebKit program ran. Prints each figure's peak over the whole run and
while recording (the goals' window) with the second each falls on, the mean of the last minute, the
growth (last minute against the recording's middle minute: minutes 10 and 5 of a 10-minute run),
each beside its goal, then where the private memory sits at the end, by mapping, and the threads.
With SERIES, every sample is written there as CSV. Exits 1 on a miss.

With MEMORY_PEER=FILE in the environment the peer's figures (written there by --peer) stand beside
the program's: its own private memory and its unique memory against the peer's (the unique memory is
judged: at most 1.25 times the peer's; private memory swings with other programs, as said above), and
the PSS of the program with every process it started against the peer's with its processes (goal: at
most 1.15 times). The peer sets WebKit up as the program does (bench/webviews/bare_webviews.cpp).

With MEMORY_JUDGE=webviews in the environment only the webviews' figures are judged: the PSS of the
program and of every process it started (web content, network, any launcher between), which fails
when no web content process is found at all, and the peer's rows.

    memory.py --peer PID SECONDS FILE

samples the peer (a bare WebKitGTK program with six hidden views) the same way: once its web content
process has run for a few seconds, SECONDS samples; it writes the peaks of its private memory and of
its and its children's PSS to FILE as JSON and prints them.
"""
import collections
import json
import os
import sys
import time

GOAL_UNIQUE_MIB = 20.0
GOAL_ANON_GROWTH_MIB = 1.0
GOAL_PSS_MIB = 60.0  # with no other WebKit program running
GOAL_ALL_RATIO = 1.15  # the program and everything it started, against the peer and its processes
GOAL_PRIVATE_RATIO = 1.25  # own unique memory against the bare WebKitGTK program's
PEER_SETTLE_SECONDS = 5  # after the peer's web content process appears
WEBKIT_HELPERS = ("WebKitWebProcess", "WebKitNetworkProcess", "WebKitGPUProcess")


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


def private_pages(pid):
    """(mapping name, field, kB) for each Private_Clean and Private_Dirty line of /proc/PID/smaps;
    anonymous mappings are named "[anon]"."""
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
                    yield name, head[0], int(head[1])
    except OSError:
        pass


def unique_kb(pid):
    """The resident pages no other program can share: dirty private pages anywhere, and the clean
    private pages of anonymous mappings and of the program's own executable."""
    try:
        own_exe = os.readlink(f"/proc/{pid}/exe")
    except OSError:
        own_exe = None
    return sum(kb for name, field, kb in private_pages(pid)
               if field == "Private_Dirty:" or name.startswith("[") or name == own_exe)


def other_webkit(ours):
    """Pids of WebKit helper processes on the machine that are not the program's."""
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) not in ours and exe_name(int(entry)) in WEBKIT_HELPERS:
            out.append(int(entry))
    return out


def sample(pid):
    status = fields(f"/proc/{pid}/status", {"VmRSS", "VmHWM"})
    rollup = fields(f"/proc/{pid}/smaps_rollup", {"Pss", "Anonymous", "Private_Clean", "Private_Dirty"})
    if "Pss" not in rollup:
        return None
    web = other = 0
    web_count = 0
    children = descendants(pid)
    for child in children:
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
        "anon": rollup.get("Anonymous", 0) / 1024,
        "unique": unique_kb(pid) / 1024,
        "others": len(other_webkit(set(children) | {pid})),
        "web": web / 1024,
        "web_count": web_count,
        "total": (rollup["Pss"] + web + other) / 1024,
        "other": other / 1024,
        "threads": thread_count(pid),
    }


def private_by_mapping(pid):
    """Private_Clean + Private_Dirty in kB per mapping name; anonymous mappings as "[anon]"."""
    out = collections.Counter()
    for name, _, kb in private_pages(pid):
        out[name] += kb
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


def peaks_of(samples):
    """The peaks of the figures the peer is compared on."""
    return {key: max(s[key] for s in samples) for key in ("private", "pss", "total", "unique", "anon")}


def judge_against_peer(samples, recording_from, show_processes, pid):
    """The rows beside the bare WebKitGTK program: the PSS of the program with everything it started,
    and its own private and unique memory against the peer's. 1 on a miss or without a peer."""
    status = 0
    during = [t for t in samples if t[1]]
    peer = None
    if os.environ.get("MEMORY_PEER"):
        try:
            with open(os.environ["MEMORY_PEER"]) as f:
                peer = json.load(f)
        except (OSError, ValueError):
            peer = None
    if show_processes:
        print(f"{'pid':<8} {'process':<28} {'PSS (MiB)':>10}")
        for p in [pid] + descendants(pid):
            kb = fields(f"/proc/{p}/smaps_rollup", {"Pss"}).get("Pss", 0)
            print(f"{p:<8} {exe_name(p):<28} {kb / 1024:10.1f}")
    second, _, s = max(during, key=lambda t: t[2]["total"])
    web_seen = max(t[2]["web_count"] for t in during)
    ratio = s["total"] / peer["total"] if peer and peer.get("total", 0) > 0 else float("inf")
    met = web_seen > 0 and ratio <= GOAL_ALL_RATIO
    status |= 0 if met else 1
    # Other WebKit programs share the libraries' pages and so lower every PSS figure: the row says
    # how many seconds of each measurement one ran.
    busy = sum(1 for t in during if t[2]["others"] > 0)
    beside = (f"; the bare WebKitGTK program's {peer['total']:.1f} MiB (another WebKit program ran "
              f"{peer.get('busy', '?')} of its {peer.get('seconds', '?')} s): {ratio:.2f} x") if peer else ""
    print(f"PSS of the program and every process it started, peak while recording: {s['total']:.1f} MiB "
          f"(at {second - recording_from:+d} s; another WebKit program ran {busy} of {len(during)} s){beside} "
          f"(goal <= {GOAL_ALL_RATIO:.2f} x) {'met' if met else 'MISSED'}")
    if web_seen == 0:
        print("no web content process was found: the figure does not hold the webviews", file=sys.stderr)
    if not peer or peer.get("unique", 0) <= 0:
        print("own memory against the bare WebKitGTK program: no peer was measured MISSED")
        return 1
    # Private memory counts a library's clean pages only while no other process maps them, so it
    # swings with whatever else runs at the moment; the unique pages (dirty private pages and
    # anonymous memory) are each program's alone, and are the figure judged.
    for key, label, judged in (("private", "own private memory", False), ("unique", "own unique memory", True)):
        second, _, s = max(during, key=lambda t: t[2][key])
        ratio = s[key] / peer[key]
        text = (f"{label}, peak while recording: {s[key]:.1f} MiB (at {second - recording_from:+d} s); the bare "
                f"WebKitGTK program's {peer[key]:.1f} MiB: {ratio:.2f} x")
        if judged:
            met = ratio <= GOAL_PRIVATE_RATIO
            status |= 0 if met else 1
            text += f" (goal <= {GOAL_PRIVATE_RATIO:.2f} x) {'met' if met else 'MISSED'}"
        print(text)
    return status


def sample_peer(pid, seconds, out):
    """The bare WebKitGTK program, once its pages have had time to load: its peaks, to FILE."""
    start = time.monotonic()
    settled_at = None
    taken = []
    i = 0
    while len(taken) < seconds:
        i += 1
        time.sleep(max(0.0, start + i - time.monotonic()))
        s = sample(pid)
        if s is None:
            print(f"the bare WebKitGTK program ended after {i} s", file=sys.stderr)
            return 1
        if settled_at is None and s["web_count"] > 0:
            settled_at = i + PEER_SETTLE_SECONDS
        if settled_at is not None and i >= settled_at:
            taken.append(s)
        if settled_at is None and i >= 60:
            print("the bare WebKitGTK program started no web content process in 60 s", file=sys.stderr)
            return 1
    peaks = peaks_of(taken)
    peaks["seconds"] = len(taken)
    peaks["busy"] = sum(1 for s in taken if s["others"] > 0)
    with open(out, "w") as f:
        json.dump(peaks, f)
    print(f"the bare WebKitGTK program with six hidden views, peaks over {seconds} s: own private "
          f"{peaks['private']:.1f} MiB, own unique {peaks['unique']:.1f} MiB, own anonymous {peaks['anon']:.1f} MiB, "
          f"own PSS {peaks['pss']:.1f} MiB, with its children {peaks['total']:.1f} MiB; threads {taken[-1]['threads']}; "
          f"another WebKit program ran {peaks['busy']} of the {seconds} s")
    return 0


def main():
    if sys.argv[1] == "--peer":
        return sample_peer(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
    pid, seconds, mark = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    series = open(sys.argv[4], "w") if len(sys.argv) > 4 else None
    if series:
        series.write("second,recording,anon,unique,pss,private,rss,hwm,web,other,threads,other_webkit\n")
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
            series.write(f"{i},{int(recording)},{s['anon']:.2f},{s['unique']:.2f},{s['pss']:.2f},{s['private']:.2f},"
                         f"{s['rss']:.2f},{s['hwm']:.2f},{s['web']:.2f},{s['other']:.2f},{s['threads']},"
                         f"{s['others']}\n")
        if recording and (i - recording_from + 1) % 60 == 0:
            print(f"  minute {(i - recording_from + 1) // 60}: own anonymous {s['anon']:.1f} MiB, unique "
                  f"{s['unique']:.1f} MiB, PSS {s['pss']:.1f} MiB, {s['threads']} threads; web content "
                  f"{s['web']:.1f} MiB; other WebKit processes {s['others']}", flush=True)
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

    def line(label, key, goal=None, pool=None):
        nonlocal status
        pool = samples if pool is None else pool
        overall, overall_at = at(key, pool)
        peak, peak_at = at(key, [t for t in pool if t[1]])
        last_mean = mean([s[key] for s in last])
        text = (f"{label:<34} peak while recording {peak:6.1f} MiB (at {peak_at:+4d} s), overall "
                f"{overall:6.1f} MiB (at {overall_at:+4d} s), mean of the last minute {last_mean:6.1f} MiB")
        if goal is not None:
            met = peak <= goal
            status |= 0 if met else 1
            text += f" (goal <= {goal:.0f} MiB) {'met' if met else 'MISSED'}"
        print(text)

    def growth(key):
        return mean([s[key] for s in last]) - mean([s[key] for s in middle])

    print(f"{len(samples)} samples, one a second, {recording_from} s of them before the recording began "
          f"(times below are from its start)")
    line("own anonymous memory", "anon")
    line("own unique resident memory", "unique", GOAL_UNIQUE_MIB)
    anon_growth = growth("anon")
    met = anon_growth <= GOAL_ANON_GROWTH_MIB
    status |= 0 if met else 1
    print(f"own anonymous memory growth, last minute against minute {middle_end // 60 or 1}: {anon_growth:+.2f} MiB "
          f"(goal <= {GOAL_ANON_GROWTH_MIB:.0f} MiB) {'met' if met else 'MISSED'}")
    print(f"own unique resident memory growth, same minutes: {growth('unique'):+.2f} MiB")
    # PSS only where no other WebKit program shared the libraries' pages.
    alone = [t for t in samples if t[2]["others"] == 0]
    alone_recording = [t for t in alone if t[1]]
    busy = len(samples) - len(alone)
    print(f"seconds with another WebKit program running: {busy} of {len(samples)}")
    if alone_recording:
        line("own PSS, no other WebKit program", "pss", GOAL_PSS_MIB, alone)
    else:
        print("own PSS, no other WebKit program: not measured, another WebKit program ran throughout the recording")
    line("own PSS, every second", "pss")
    line("own private", "private")
    line("own RSS (shared libraries too)", "rss")
    line("own VmHWM", "hwm")
    line("web content processes' PSS", "web")
    line("other children's PSS", "other")
    print(f"web content processes: {during[-1]['web_count']}")
    status |= judge_against_peer(samples, recording_from, os.environ.get("MEMORY_JUDGE") == "webviews", pid)
    if os.environ.get("MEMORY_JUDGE") == "webviews":
        return status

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
