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

    memory.py --peer PID SECONDS FILE [pages]

samples the peer (a bare WebKitGTK program with six hidden views) the same way: once its web content
process has run for a few seconds, SECONDS samples; it writes the peaks of its private memory and of
its and its children's PSS, and the files it maps, to FILE as JSON and prints them. "pages" names
the peer that shows the program's own six pages (bare_webviews --pages) in what it prints.

With MEMORY_PAGES_PEER=FILE as well (that peer's figures) two floor lines follow the judged ones, not
judged themselves: the PSS of the six pages in the bare program with its processes against the blank
peer's, the least the PSS row's ratio can be; and the program's own unique memory at its peak while
recording taken apart: what the blank peer has, the two audio hand-over rings, the dirty pages of
the libraries the peer does not load (by mapping), the program's executable, and the rest (its heap
and other anonymous memory); the floor, all but the rest, against the blank peer's, the least the
unique row's ratio can be. Then the unique memory of the bare program with the pages.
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
# Each of the two audio sources hands its samples over through a ring of 480000 floats (10 s at
# 48 kHz); the ring is written all round within 10 s of recording, so all of it is resident.
RING_BYTES = 2 * 480000 * 4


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


def unique_by_mapping(pid):
    """The resident pages no other program can share, in kB by mapping name: dirty private pages
    anywhere, and the clean private pages of anonymous mappings and of the program's own
    executable."""
    try:
        own_exe = os.readlink(f"/proc/{pid}/exe")
    except OSError:
        own_exe = None
    out = collections.Counter()
    for name, field, kb in private_pages(pid):
        if field == "Private_Dirty:" or name.startswith("[") or name == own_exe:
            out[name] += kb
    return out


def mapped_files(pid):
    """The files the process maps, by path."""
    out = set()
    try:
        with open(f"/proc/{pid}/maps") as f:
            for line in f:
                head = line.split(maxsplit=5)
                if len(head) > 5 and head[5].startswith("/"):
                    out.add(head[5].strip())
    except OSError:
        pass
    return out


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
    unique_by = unique_by_mapping(pid)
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
        "unique": sum(unique_by.values()) / 1024,
        "unique_by": unique_by,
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


def read_peer(variable):
    try:
        with open(os.environ[variable]) as f:
            return json.load(f)
    except (KeyError, OSError, ValueError):
        return None


def is_library(name):
    base = os.path.basename(name)
    return name.startswith("/") and (base.endswith(".so") or ".so." in base)


def print_floors(samples, recording_from, peak_unique, pid):
    """The floor lines: what of each judged row the program cannot do without, measured. Not judged."""
    peer, pages = read_peer("MEMORY_PEER"), read_peer("MEMORY_PAGES_PEER")
    if not peer or not pages or peer.get("total", 0) <= 0 or peer.get("unique", 0) <= 0:
        if os.environ.get("MEMORY_PAGES_PEER"):
            print("floors: the bare WebKitGTK programs' figures could not be read")
        return
    during = [t for t in samples if t[1]]
    _, _, top = max(during, key=lambda t: t[2]["total"])
    ratio = pages["total"] / peer["total"]
    print(f"floor of all processes' PSS: the same six pages in the bare WebKitGTK program, {pages['total']:.1f} MiB "
          f"with its processes (another WebKit program ran {pages.get('busy', '?')} of its "
          f"{pages.get('seconds', '?')} s): the floor of this row is {pages['total']:.1f} / {peer['total']:.1f} MiB "
          f"= {ratio:.2f} x (goal <= {GOAL_ALL_RATIO:.2f} x); the program's {top['total']:.1f} MiB is "
          f"{top['total'] / pages['total']:.2f} x it")

    second, s, by_mapping = peak_unique
    try:
        own_exe = os.readlink(f"/proc/{pid}/exe")
    except OSError:
        own_exe = None
    peer_files = set(peer.get("files", []))
    libraries = collections.Counter()
    exe_kb = 0
    for name, kb in by_mapping.items():
        if name == own_exe:
            exe_kb += kb
        elif is_library(name) and name not in peer_files and kb > 0:
            libraries[os.path.basename(name)] += kb
    total = s["unique"]
    rings = RING_BYTES / 1024 / 1024
    libs = sum(libraries.values()) / 1024
    exe = exe_kb / 1024
    floor = peer["unique"] + rings + libs + exe
    rest = total - floor
    print(f"floor of own unique memory, at its peak while recording ({total:.1f} MiB at {second - recording_from:+d} s): "
          f"the bare WebKitGTK program's own unique {peer['unique']:.1f} MiB + the two audio hand-over rings "
          f"{rings:.1f} MiB + the dirty pages of the libraries the bare program does not load {libs:.1f} MiB + the "
          f"program's executable {exe:.1f} MiB + the rest (heap and other anonymous memory) {rest:.1f} MiB; the "
          f"floor, all but the rest, is {floor:.1f} / {peer['unique']:.1f} MiB = {floor / peer['unique']:.2f} x "
          f"(goal <= {GOAL_PRIVATE_RATIO:.2f} x)")
    small = []
    for name, kb in sorted(libraries.items(), key=lambda item: (-item[1], item[0])):
        if kb >= 20:
            print(f"  {kb / 1024:6.2f} MiB  {name}")
        else:
            small.append(name)
    if small:
        print(f"  {sum(libraries[n] for n in small) / 1024:6.2f} MiB  {len(small)} more, under 0.02 MiB each: "
              + ", ".join(small))
    anonymous = sum(kb for name, kb in by_mapping.items() if name.startswith("[")) / 1024
    shared = collections.Counter({name: kb for name, kb in by_mapping.items()
                                  if name != own_exe and not name.startswith("[")
                                  and not (is_library(name) and name not in peer_files) and kb > 0})
    # A library's relocated data is dirty in every process that loads it: the bare program has these too.
    print(f"  the rest: the program's {anonymous:.1f} MiB of anonymous mappings and {sum(shared.values()) / 1024:.1f} MiB "
          f"dirty in files the bare program maps too, less the bare program's {peer['unique']:.1f} MiB and the rings' "
          f"{rings:.1f} MiB; the most of those files:")
    for name, kb in shared.most_common(8):
        print(f"  {kb / 1024:6.2f} MiB  {name}")
    print(f"own unique memory of the bare WebKitGTK program with the same six pages: {pages['unique']:.1f} MiB, "
          f"{pages['unique'] / peer['unique']:.2f} x the blank pages' {peer['unique']:.1f} MiB")


def sample_peer(pid, seconds, out, pages=False):
    """The bare WebKitGTK program, once its pages have had time to load: its peaks and the files it
    maps, to FILE."""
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
        s.pop("unique_by")
        if settled_at is not None and i >= settled_at:
            taken.append(s)
        if settled_at is None and i >= 60:
            print("the bare WebKitGTK program started no web content process in 60 s", file=sys.stderr)
            return 1
    peaks = peaks_of(taken)
    peaks["seconds"] = len(taken)
    peaks["busy"] = sum(1 for s in taken if s["others"] > 0)
    peaks["files"] = sorted(mapped_files(pid))
    with open(out, "w") as f:
        json.dump(peaks, f)
    views = "the program's six pages in six hidden views" if pages else "six hidden views"
    print(f"the bare WebKitGTK program with {views}, peaks over {seconds} s: own private "
          f"{peaks['private']:.1f} MiB, own unique {peaks['unique']:.1f} MiB, own anonymous {peaks['anon']:.1f} MiB, "
          f"own PSS {peaks['pss']:.1f} MiB, with its children {peaks['total']:.1f} MiB; threads {taken[-1]['threads']}; "
          f"another WebKit program ran {peaks['busy']} of the {seconds} s")
    return 0


def main():
    if sys.argv[1] == "--peer":
        return sample_peer(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5:] == ["pages"])
    pid, seconds, mark = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    series = open(sys.argv[4], "w") if len(sys.argv) > 4 else None
    if series:
        series.write("second,recording,anon,unique,pss,private,rss,hwm,web,other,threads,other_webkit\n")
    samples = []  # (second since start, recording, sample)
    start = time.monotonic()
    recording_from = None
    peak_unique = None  # (second, sample, unique kB by mapping)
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
        # The unique memory by mapping is kept for its peak while recording only.
        unique_by = s.pop("unique_by")
        if recording and (peak_unique is None or s["unique"] > peak_unique[1]["unique"]):
            peak_unique = (i, s, unique_by)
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
    print_floors(samples, recording_from, peak_unique, pid)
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
