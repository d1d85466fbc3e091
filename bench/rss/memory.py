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
that is not ours); and the private dirty memory of each process, the program's and every one it
started. A shared library's pages count as private, and weigh fully in PSS, only while no other
process maps them, so PSS and private memory swing by tens of MiB with other WebKit programs; the
unique memory is the program's alone and is the figure judged. PSS is judged only over the seconds
no other WebKit program ran. Prints each figure's peak over the whole run and while recording (the
goals' window) with the second each falls on and the mean of the last minute; the growth of every
process (the program, its web content and network processes, any other child): the slope of the
least-squares line through its private dirty memory from the recording's third minute on, per 10
minutes (goal: at most 1 MiB for each, judged in a recording of four minutes or more; a web content
or network process that ends before the run is a miss, as a new one starts small); then where the
private memory sits at the end, by mapping, and the threads. With SERIES, every sample is written
there as CSV. Exits 1 on a miss.

With MEMORY_PEER=FILE in the environment the peer's figures (written there by --peer) stand beside
the program's: its own private memory and its unique memory against the peer's, and the PSS of the
program with every process it started against the peer's with its processes (goal: at most 1.15
times). The unique memory is judged: at most the peer's, plus the two audio hand-over rings (which
hold 10 s of each track and are resident once recording), plus 4 MiB; it is printed taken apart
(executable, heap, rings, stacks, other anonymous memory, libraries, other files) beside the peer's
own. The peer sets WebKit up as the program does (bench/webviews/bare_webviews.cpp).

With MEMORY_JUDGE=webviews in the environment only the webviews' figures are judged: the PSS of the
program and of every process it started (web content, network, any launcher between), which fails
when no web content process is found at all, the growth rows, and the peer's rows.

    memory.py --peer PID SECONDS FILE [pages]

samples the peer (a bare WebKitGTK program with six hidden views) the same way: once its web content
process has run for a few seconds, SECONDS samples; it writes the peaks of its private memory and of
its and its children's PSS, its unique memory taken apart, and the files it maps, to FILE as JSON and prints them. "pages" names
the peer that shows the program's own six pages (bare_webviews --pages) in what it prints.

With MEMORY_PAGES_PEER=FILE as well (that peer's figures) the lines that follow the judged ones
are not judged themselves: the PSS of the six pages in the bare program with its processes against
the blank peer's, the least the PSS row's ratio can be; the dirty pages of the libraries the peer
does not load (by mapping) and of the files both map; and the unique memory of the bare program
with the pages.
"""
import collections
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from processes import descendants, exe_name  # noqa: E402

GOAL_PSS_MIB = 60.0  # with no other WebKit program running
GOAL_ALL_RATIO = 1.15  # the program and everything it started, against the peer and its processes
# Own unique memory: at most the bare WebKitGTK program's, the two audio rings and this much more.
GOAL_UNIQUE_ABOVE_PEER_MIB = 4.0
# Every process (the program, its web content and network processes): the slope of its private dirty
# memory over the recording, leaving out the first minutes (the pages' first draws, the first pieces).
GOAL_GROWTH_MIB_PER_10_MINUTES = 1.0
GROWTH_SETTLE_SECONDS = 120
PEER_SETTLE_SECONDS = 5  # after the peer's web content process appears
WEBKIT_HELPERS = ("WebKitWebProcess", "WebKitNetworkProcess", "WebKitGPUProcess")
# Each of the two audio sources hands its samples over through a ring of 480000 floats (10 s at
# 48 kHz); the ring is written all round within 10 s of recording, so all of it is resident.
RING_BYTES = 2 * 480000 * 4
# glibc's arenas other than the main one each reserve a region of this size, aligned to it.
ARENA_RESERVE = 64 * 1024 * 1024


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


def thread_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return 0


def smaps_lines(pid):
    """The words of each line of /proc/PID/smaps, with whether the line opens a mapping (its address
    range, permissions, ... and name); as far as it could be read once the process is gone."""
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                head = line.split()
                if head:
                    yield "-" in head[0] and not head[0].endswith(":"), head
    except OSError:
        pass


def private_pages(pid):
    """(mapping name, field, kB) for each Private_Clean and Private_Dirty line of /proc/PID/smaps;
    anonymous mappings are named "[anon]"."""
    name = None
    for opens, head in smaps_lines(pid):
        if opens:
            name = head[5] if len(head) > 5 else "[anon]"
        elif head[0] in ("Private_Clean:", "Private_Dirty:"):
            yield name, head[0], int(head[1])


def mappings(pid):
    """Each mapping of /proc/PID/smaps in address order: start, end, permissions, name ("" for an
    anonymous one) and its unique kB (as unique_by_mapping counts them)."""
    try:
        own_exe = os.readlink(f"/proc/{pid}/exe")
    except OSError:
        own_exe = None
    out = []
    for opens, head in smaps_lines(pid):
        if opens:
            start, _, end = head[0].partition("-")
            name = head[5] if len(head) > 5 else ""
            out.append({"start": int(start, 16), "end": int(end, 16), "perms": head[1], "name": name, "unique": 0})
        elif out and head[0] in ("Private_Clean:", "Private_Dirty:"):
            name = out[-1]["name"]
            if head[0] == "Private_Dirty:" or not name or name.startswith("[") or name == own_exe:
                out[-1]["unique"] += int(head[1])
    return out, own_exe


def unique_breakdown(maps, own_exe, ring_bytes):
    """The program's unique memory in kB by what holds it: "executable", "libraries" (their relocated
    and written data), "heap" (the main heap and glibc's other arenas), "rings" (the two audio
    hand-over rings), "stacks" (the main thread's and every thread's), "other anonymous" (mappings
    made outside the allocator's arenas: WebKit's and GLib's pools, large blocks malloc maps on their
    own) and "other files". `ring_bytes` is what the rings hold (none in the bare program)."""
    out = collections.Counter()
    for i, m in enumerate(maps):
        name, kb = m["name"], m["unique"]
        before = maps[i - 1] if i > 0 else None
        after = maps[i + 1] if i + 1 < len(maps) else None

        def guard(other):
            return other is not None and not other["name"] and other["perms"].startswith("---")

        if name == own_exe:
            out["executable"] += kb
        elif name == "[heap]":
            out["heap"] += kb
        elif name == "[stack]":
            out["stacks"] += kb
        elif name.startswith("["):
            out["other anonymous"] += kb
        elif name:
            out["libraries" if is_library(name) else "other files"] += kb
        elif m["start"] % ARENA_RESERVE == 0 and guard(after) and after["start"] == m["end"]:
            # An arena: its used part at the start of its reservation, the rest kept inaccessible.
            out["heap"] += kb
        elif guard(before) and before["end"] == m["start"] and m["perms"].startswith("rw"):
            # A thread's stack: glibc puts an inaccessible guard page just below it.
            out["stacks"] += kb
        else:
            out["other anonymous"] += kb
    # The rings are two blocks malloc maps on their own, which the kernel may merge with the mappings
    # beside them: their size is taken out of the other anonymous memory, and what that lacks (a ring
    # the allocator placed in an arena) out of the heap.
    rings = ring_bytes // 1024
    for key in ("other anonymous", "heap"):
        taken = min(rings - out["rings"], out[key])
        out[key] -= taken
        out["rings"] += taken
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


def sample(pid, ring_bytes=RING_BYTES):
    status = fields(f"/proc/{pid}/status", {"VmRSS", "VmHWM"})
    rollup = fields(f"/proc/{pid}/smaps_rollup", {"Pss", "Anonymous", "Private_Clean", "Private_Dirty"})
    if "Pss" not in rollup:
        return None
    web = other = 0
    web_count = 0
    maps, own_exe = mappings(pid)
    unique_by = collections.Counter()
    for m in maps:
        unique_by[m["name"] or "[anon]"] += m["unique"]
    breakdown = unique_breakdown(maps, own_exe, ring_bytes)
    children = descendants(pid)
    # Private dirty memory by process, for each one's growth.
    dirty = {pid: ("the program", rollup.get("Private_Dirty", 0) / 1024)}
    for child in children:
        figures = fields(f"/proc/{child}/smaps_rollup", {"Pss", "Private_Dirty"})
        if "Pss" not in figures:
            continue
        pss = figures["Pss"]
        name = exe_name(child)
        if name == "WebKitWebProcess":
            web += pss
            web_count += 1
        else:
            other += pss
        role = {"WebKitWebProcess": "web content", "WebKitNetworkProcess": "network"}.get(name, name)
        dirty[child] = (role, figures.get("Private_Dirty", 0) / 1024)
    return {
        "rss": status.get("VmRSS", 0) / 1024,
        "hwm": status.get("VmHWM", 0) / 1024,
        "pss": rollup["Pss"] / 1024,
        "private": (rollup.get("Private_Clean", 0) + rollup.get("Private_Dirty", 0)) / 1024,
        "anon": rollup.get("Anonymous", 0) / 1024,
        "unique": sum(unique_by.values()) / 1024,
        "unique_by": unique_by,
        "breakdown": breakdown,
        "dirty": dirty,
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
    second, _, s = max(during, key=lambda t: t[2]["private"])
    print(f"own private memory, peak while recording: {s['private']:.1f} MiB (at {second - recording_from:+d} s); "
          f"the bare WebKitGTK program's {peer['private']:.1f} MiB: {s['private'] / peer['private']:.2f} x")
    second, _, s = max(during, key=lambda t: t[2]["unique"])
    rings = RING_BYTES / 1024 / 1024
    goal = peer["unique"] + rings + GOAL_UNIQUE_ABOVE_PEER_MIB
    met = s["unique"] <= goal
    status |= 0 if met else 1
    print(f"own unique memory, peak while recording: {s['unique']:.1f} MiB (at {second - recording_from:+d} s); the "
          f"bare WebKitGTK program's {peer['unique']:.1f} MiB: {s['unique'] / peer['unique']:.2f} x (goal <= the "
          f"bare program's + the two audio hand-over rings {rings:.1f} MiB + {GOAL_UNIQUE_ABOVE_PEER_MIB:.0f} MiB = "
          f"{goal:.1f} MiB) {'met' if met else 'MISSED'}")
    print_breakdown(s, peer)
    return status


BREAKDOWN = ("executable", "heap", "rings", "stacks", "other anonymous", "libraries", "other files")


def print_breakdown(s, peer):
    """The unique memory at its peak by what holds it, beside the bare program's at its own peak."""
    theirs = peer.get("breakdown", {})
    print(f"  {'':<16} {'program':>9} {'bare program':>13}")
    for key in BREAKDOWN:
        print(f"  {key:<16} {s['breakdown'].get(key, 0) / 1024:9.2f} {theirs.get(key, 0) / 1024:13.2f} MiB")
    print(f"  {'total':<16} {s['unique']:9.2f} {peer['unique']:13.2f} MiB")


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
    print(f"own unique memory at its peak while recording ({s['unique']:.1f} MiB at {second - recording_from:+d} s): "
          f"{exe_kb / 1024:.1f} MiB in the program's executable, {sum(libraries.values()) / 1024:.1f} MiB dirty in the "
          f"libraries the bare WebKitGTK program does not load:")
    small = []
    for name, kb in sorted(libraries.items(), key=lambda item: (-item[1], item[0])):
        if kb >= 20:
            print(f"  {kb / 1024:6.2f} MiB  {name}")
        else:
            small.append(name)
    if small:
        print(f"  {sum(libraries[n] for n in small) / 1024:6.2f} MiB  {len(small)} more, under 0.02 MiB each: "
              + ", ".join(small))
    shared = collections.Counter({name: kb for name, kb in by_mapping.items()
                                  if name != own_exe and not name.startswith("[")
                                  and not (is_library(name) and name not in peer_files) and kb > 0})
    # A library's relocated data is dirty in every process that loads it: the bare program has these too.
    print(f"  and {sum(shared.values()) / 1024:.1f} MiB dirty in files the bare program maps too, the most of them:")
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
        s = sample(pid, ring_bytes=0)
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
    peaks["breakdown"] = max(taken, key=lambda s: s["unique"])["breakdown"]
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


def slope_per_10_minutes(points):
    """MiB per 10 minutes of the least-squares line through (second, MiB) points."""
    if len(points) < 2:
        return float("nan")
    n = len(points)
    mx = sum(t for t, _ in points) / n
    my = sum(v for _, v in points) / n
    sxx = sum((t - mx) ** 2 for t, _ in points)
    if sxx == 0:
        return float("nan")
    sxy = sum((t - mx) * (v - my) for t, v in points)
    return sxy / sxx * 600


def judge_growth(samples, recording_from):
    """Each process's growth: the slope of its private dirty memory over the recording from its third
    minute on (from its start in a run shorter than four minutes), per 10 minutes. 1 on a miss, or
    when the program's web content or network process ends before the run does (a new one starts
    small, and the figure would hide the growth)."""
    during = [(second - recording_from, s) for second, rec, s in samples if rec]
    end = during[-1][0]
    # A short run's slope is mostly the noise of a few pieces and page draws: shown, not judged.
    judged = end >= 2 * GROWTH_SETTLE_SECONDS
    settle = GROWTH_SETTLE_SECONDS if judged else 0
    series = {}  # pid -> (role, [(second, MiB)])
    for second, s in during:
        for pid, (role, mib) in s["dirty"].items():
            entry = series.setdefault(pid, (role, [], []))
            entry[2].append(second)
            if second >= settle:
                entry[1].append((second, mib))
    status = 0
    judged_roles = set()
    for pid, (role, points, seen) in sorted(series.items(), key=lambda item: (item[1][0] != "the program", item[0])):
        if seen[-1] != end:
            lost = role in ("web content", "network")
            print(f"{role} (pid {pid}) ended {end - seen[-1]} s before the run did: its growth is not judged"
                  + (" MISSED" if lost else ""))
            status |= 1 if lost else 0
            continue
        if len(points) < 2:
            continue
        growth = slope_per_10_minutes(points)
        met = growth <= GOAL_GROWTH_MIB_PER_10_MINUTES
        judged_roles.add(role)
        verdict = ("met" if met else "MISSED") if judged else f"not judged under {2 * GROWTH_SETTLE_SECONDS // 60} minutes"
        status |= 0 if met or not judged else 1
        print(f"growth of {role} (pid {pid}), private dirty from minute {settle // 60} on: {points[0][1]:.1f} -> "
              f"{points[-1][1]:.1f} MiB, {growth:+.2f} MiB per 10 minutes (goal <= "
              f"{GOAL_GROWTH_MIB_PER_10_MINUTES:.0f} MiB per 10 minutes) {verdict}")
    for role in ("the program", "web content", "network"):
        if role not in judged_roles:
            print(f"growth of {role}: no such process was sampled through the recording MISSED")
            status = 1
    return status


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

    print(f"{len(samples)} samples, one a second, {recording_from} s of them before the recording began "
          f"(times below are from its start)")
    line("own anonymous memory", "anon")
    line("own unique resident memory", "unique")
    status |= judge_growth(samples, recording_from)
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
