#!/usr/bin/env python3
"""The table of bench/compare.sh: each figure's median over the runs of each side, beside its goal.

    compare.py LOGDIR

Reads the logs compare.sh wrote (LOGDIR/r<round>-<bench>-<side>.log, each opening with its own
'# key: value' lines: the load average at its start and end, its exit code, whether the side ran
an old bench) and prints one row a figure: the before side's median, the after side's, the goal,
each side's verdict on its median, and the 1-minute load average at the start of every run the
row came from, in the order they ran. A figure a run did not print shows as missing, with the
logs to read, and makes the exit code 1.
"""
import collections
import os
import re
import statistics
import sys

NUMBER = r"([0-9]+(?:\.[0-9]+)?)"


def grab(pattern, text, group=1):
    found = re.search(pattern, text, re.MULTILINE)
    return float(found.group(group)) if found else None


def parse_queue(text):
    found = re.search(rf"^\s*open\s+{NUMBER} us at 100000 rows,\s+{NUMBER} us at 1000 rows, ratio {NUMBER}",
                      text, re.MULTILINE)
    if not found:
        return {}
    return {"open_long": float(found.group(1)), "open_short": float(found.group(2)), "open_ratio": float(found.group(3))}


def parse_detect(text):
    out = {}
    spaced = []
    for n, _wall, cpu, kernel in re.findall(
            rf"^poll every 2 s with processes starting and ending, beside ([0-9]+) processes: median {NUMBER} ms "
            rf"wall, {NUMBER} ms CPU \({NUMBER}% of it the kernel's\)", text, re.MULTILINE):
        spaced.append((int(n), float(cpu), float(kernel)))
    if spaced:
        n, cpu, kernel = max(spaced)
        out["spaced_cpu"] = cpu
        out["spaced_kernel"] = kernel
        out["processes"] = n
    counted = [(int(n), float(c)) for c, n in re.findall(
        r"^callgrind: ([0-9]+) instructions in the steady poll beside ([0-9]+) processes", text, re.MULTILINE)]
    if counted:
        out["steady_instructions"] = max(counted)[1] / 1000
    return out


def parse_pieces(text):
    return {"writer_ratio": grab(rf"^CPU-time ratio \(writer / minimal\): {NUMBER}", text),
            "writer_cpu": grab(rf"^writer alone: {NUMBER} s CPU", text)}


def parse_upload(text):
    out = {}
    for name, block in re.findall(r"^over (HTTPS?)\s.*?\n((?:(?!^over ).*\n?)*)", text, re.MULTILINE):
        key = name.lower()
        out[f"{key}_client"] = grab(rf"^\s+device client\s+{NUMBER}\s+{NUMBER}", block, 2)
        out[f"{key}_curl"] = grab(rf"^\s+curl\s+{NUMBER}\s+{NUMBER}", block, 2)
        out[f"{key}_cpu_ratio"] = grab(rf"^\s+CPU per MB {NUMBER} x curl's", block)
        out[f"{key}_speed_ratio"] = grab(rf"^\s+throughput {NUMBER} x curl's", block)
    return out


def parse_startup(text):
    out = {}
    for what in ("tray", "window"):
        found = re.search(rf"^exec -> {what}: median ([0-9]+) ms over [0-9]+ cold starts \(([0-9]+) ms of the "
                          rf"program's processor time\); the bare WebKitGTK program's exec -> window ([0-9]+) ms "
                          rf"\(goal <= ([0-9]+) ms\)", text, re.MULTILINE)
        if found:
            out[f"{what}_ms"] = float(found.group(1))
            out[f"{what}_cpu"] = float(found.group(2))
            out["peer_ms"] = float(found.group(3))
            out[f"{what}_goal"] = float(found.group(4))
    found = re.search(r"^floor of the first window: .*?median ([0-9]+) ms over [0-9]+ cold starts; the program's "
                      rf"first window is {NUMBER} x its floor", text, re.MULTILINE)
    if found:
        out["floor_ms"], out["floor_ratio"] = float(found.group(1)), float(found.group(2))
    return out


def parse_webviews(text):
    out = {}
    found = re.search(rf"^PSS of the program and every process it started, peak while recording: {NUMBER} MiB .*?"
                      rf"the bare WebKitGTK program's {NUMBER} MiB .*?: {NUMBER} x", text, re.MULTILINE)
    if found:
        out["all_pss"], out["all_pss_peer"], out["all_pss_ratio"] = (float(g) for g in found.groups())
    # Another WebKit program on the machine shares the libraries' pages and lowers every PSS figure.
    found = re.search(r"^PSS of the program and every process it started, .*?another WebKit program ran ([0-9]+) of "
                      r"([0-9]+) s\).*?another WebKit program ran ([0-9]+) of its ([0-9]+) s", text, re.MULTILINE)
    if found:
        busy, seconds, peer_busy, peer_seconds = (int(g) for g in found.groups())
        out["others"] = busy / seconds * 100 if seconds else 0.0
        out["peer_others"] = peer_busy / peer_seconds * 100 if peer_seconds else 0.0
    found = re.search(rf"^own unique memory, peak while recording: {NUMBER} MiB .*?the bare WebKitGTK program's "
                      rf"{NUMBER} MiB: {NUMBER} x", text, re.MULTILINE)
    if found:
        out["unique"], out["unique_peer"], out["unique_ratio"] = (float(g) for g in found.groups())
    # The floors: the same six pages in the bare program, and the program's unique memory less its rest.
    found = re.search(rf"^floor of all processes' PSS: the same six pages in the bare WebKitGTK program, {NUMBER} MiB "
                      rf".*?the floor of this row is {NUMBER} / {NUMBER} MiB = {NUMBER} x", text, re.MULTILINE)
    if found:
        out["floor_pss"], out["floor_pss_ratio"] = float(found.group(1)), float(found.group(4))
    found = re.search(rf"^floor of own unique memory, .*?the floor, all but the rest, is {NUMBER} / {NUMBER} MiB = "
                      rf"{NUMBER} x", text, re.MULTILINE)
    if found:
        out["floor_unique"], out["floor_unique_ratio"] = float(found.group(1)), float(found.group(3))
    out["pages_unique"] = grab(rf"^own unique memory of the bare WebKitGTK program with the same six pages: {NUMBER} "
                               rf"MiB", text)
    return out


def parse_wakeups(text):
    out = {}
    found = re.search(rf"^CPU of the whole program while recording: {NUMBER} s per minute .*?, {NUMBER} x the writer",
                      text, re.MULTILINE)
    if found:
        out["cpu_per_min"], out["cpu_ratio"] = float(found.group(1)), float(found.group(2))
    out["wakeups"] = grab(rf"^wake-ups of the whole program while recording: {NUMBER} per second", text)
    out["web_cpu"] = grab(rf"^CPU of the web content process, no window shown: {NUMBER} s per minute", text)
    out["worst_minute"] = grab(rf"^wake-ups in the worst minute: {NUMBER} per second", text)
    return out


PARSERS = {"queue": parse_queue, "detect": parse_detect, "pieces": parse_pieces, "upload": parse_upload,
           "startup": parse_startup, "webviews": parse_webviews, "wakeups": parse_wakeups}


def at_most(goal):
    return lambda value, _: value <= goal


def below(goal):
    return lambda value, _: value < goal


def at_least(goal):
    return lambda value, _: value >= goal


def within_own_goal(key):
    """The goal each run printed for itself (the start-up window's moves with the peer's time)."""
    return lambda value, goals: bool(goals.get(key)) and value <= statistics.median(goals[key])


# bench, figure, row label, format, goal as printed, judge (None: shown, not judged)
ROWS = [
    ("wakeups", "cpu_ratio", "wake-ups: whole program CPU / the writer alone", "{:.2f} x", "<= 1.3 x", at_most(1.3)),
    ("wakeups", "cpu_per_min", "wake-ups: whole program CPU while recording", "{:.2f} s/min", "", None),
    ("wakeups", "wakeups", "wake-ups: all the program's processes", "{:.0f} /s", "<= 60 /s", at_most(60)),
    ("wakeups", "worst_minute", "wake-ups: all its processes, the worst minute", "{:.0f} /s", "<= 60 /s",
     at_most(60)),
    ("wakeups", "web_cpu", "wake-ups: web content process, no window shown", "{:.2f} s/min", "< 0.2 s/min",
     below(0.2)),
    ("webviews", "unique_ratio", "memory: own unique / the bare WebKitGTK peer's", "{:.2f} x", "", None),
    ("webviews", "unique", "memory: own unique, peak while recording", "{:.1f} MiB", "", None),
    ("webviews", "all_pss_ratio", "memory: all processes' PSS / the peer's", "{:.2f} x", "<= 1.15 x", at_most(1.15)),
    ("webviews", "all_pss", "memory: all processes' PSS, peak while recording", "{:.1f} MiB", "", None),
    ("webviews", "all_pss_peer", "memory: the peer's all processes' PSS", "{:.1f} MiB", "", None),
    ("webviews", "floor_unique_ratio", "memory floor: own unique less the rest / the peer's", "{:.2f} x",
     "floor of <= 1.25 x", None),
    ("webviews", "floor_unique", "memory floor: own unique less heap and the like", "{:.1f} MiB", "", None),
    ("webviews", "floor_pss_ratio", "memory floor: the peer with the six pages, all PSS / the peer's", "{:.2f} x",
     "floor of <= 1.15 x", None),
    ("webviews", "floor_pss", "memory floor: the peer with the six pages, all PSS", "{:.1f} MiB", "", None),
    ("webviews", "pages_unique", "memory: the peer with the six pages, own unique", "{:.1f} MiB", "", None),
    ("webviews", "others", "memory: time another WebKit program ran, program", "{:.0f} %", "", None),
    ("webviews", "peer_others", "memory: time another WebKit program ran, peer", "{:.0f} %", "", None),
    ("startup", "window_ms", "start-up: exec -> first window, median", "{:.0f} ms", "<= 1.1 x peer + 400 ms",
     within_own_goal("window_goal")),
    ("startup", "window_goal", "start-up: that goal, from the peer's run", "{:.0f} ms", "", None),
    ("startup", "window_cpu", "start-up: program CPU to the first window", "{:.0f} ms", "", None),
    ("startup", "floor_ms", "start-up floor: the peer showing the program's sign-in page", "{:.0f} ms", "", None),
    ("startup", "floor_ratio", "start-up floor: first window / that floor", "{:.2f} x", "", None),
    ("startup", "tray_ms", "start-up: exec -> tray item, median", "{:.0f} ms", "<= 250 ms", at_most(250)),
    ("queue", "open_short", "journal open at 1,000 rows (CPU)", "{:.1f} us", "", None),
    ("queue", "open_long", "journal open at 100,000 rows (CPU)", "{:.1f} us", "", None),
    ("queue", "open_ratio", "journal open: 100,000 rows / 1,000 rows", "{:.2f} x", "<= 1.3 x", at_most(1.3)),
    ("detect", "spaced_cpu", "detection: poll every 2 s at 2,000 processes (CPU)", "{:.3f} ms", "<= 1.0 ms",
     at_most(1.0)),
    ("detect", "spaced_kernel", "detection: the kernel's share of that CPU", "{:.0f} %", "", None),
    ("detect", "steady_instructions", "detection: callgrind, steady poll at 2,000", "{:.0f} k instr", "", None),
    ("upload", "http_client", "upload over HTTP: device client CPU", "{:.2f} ms/MB", "", None),
    ("upload", "http_curl", "upload over HTTP: the libcurl peer's CPU", "{:.2f} ms/MB", "", None),
    ("upload", "http_cpu_ratio", "upload over HTTP: CPU per MB / libcurl's", "{:.2f} x", "<= 1.5 x", at_most(1.5)),
    ("upload", "http_speed_ratio", "upload over HTTP: throughput / libcurl's", "{:.2f} x", ">= 0.8 x", at_least(0.8)),
    ("upload", "https_client", "upload over HTTPS: device client CPU", "{:.2f} ms/MB", "", None),
    ("upload", "https_curl", "upload over HTTPS: the libcurl peer's CPU", "{:.2f} ms/MB", "", None),
    ("upload", "https_cpu_ratio", "upload over HTTPS: CPU per MB / libcurl's", "{:.2f} x", "<= 1.5 x", at_most(1.5)),
    ("upload", "https_speed_ratio", "upload over HTTPS: throughput / libcurl's", "{:.2f} x", ">= 0.8 x",
     at_least(0.8)),
    ("pieces", "writer_ratio", "pieces: writer CPU / its floor (same libraries)", "{:.2f} x", "<= 1.05 x",
     at_most(1.05)),
    ("pieces", "writer_cpu", "pieces: the writer alone's CPU", "{:.3f} s", "", None),
]

LOG_NAME = re.compile(r"^r([0-9]+)-([a-z]+)-(before|after)\.log$")


def read_logs(folder):
    """{(bench, side): [run, ...]} in the order they ran; a run is (round, header, figures, path)."""
    runs = collections.defaultdict(list)
    for name in sorted(os.listdir(folder), key=lambda n: (os.path.getmtime(os.path.join(folder, n)), n)):
        found = LOG_NAME.match(name)
        if not found or found.group(2) not in PARSERS:
            continue
        path = os.path.join(folder, name)
        with open(path, errors="replace") as f:
            text = f.read()
        header = dict(re.findall(r"^# ([a-z-]+): (.*)$", text, re.MULTILINE))
        figures = {k: v for k, v in PARSERS[found.group(2)](text).items() if v is not None}
        runs[(found.group(2), found.group(3))].append((int(found.group(1)), header, figures, path))
    return runs


def main():
    folder = sys.argv[1]
    runs = read_logs(folder)
    benches = [b for b in dict.fromkeys(r[0] for r in ROWS) if (b, "before") in runs or (b, "after") in runs]
    table = [("row", "before", "after", "goal", "before", "after", "load at each run (1 min)")]
    notes = []
    status = 0
    for bench, key, label, fmt, goal, judge in ROWS:
        if bench not in benches:
            continue
        cells, verdicts = [], []
        for side in ("before", "after"):
            side_runs = runs.get((bench, side), [])
            values = [fig[key] for _, _, fig, _ in side_runs if key in fig]
            old = any(h.get("old-bench") == "yes" for _, h, _, _ in side_runs)
            if not values:
                cells.append("missing")
                verdicts.append("")
                status = 1
                if side_runs:
                    notes.append(f"{label}, {side}: no figure in {', '.join(p for *_, p in side_runs)}")
                continue
            value = statistics.median(values)
            text = fmt.format(value) + ("" if len(values) == len(side_runs) else f" ({len(values)}/{len(side_runs)})")
            cells.append(text + (" [old bench]" if old else ""))
            goals = collections.defaultdict(list)
            for _, _, fig, _ in side_runs:
                for k, v in fig.items():
                    goals[k].append(v)
            verdicts.append("" if judge is None else ("met" if judge(value, goals) else "MISSED"))
        loads = []
        for side in ("before", "after"):
            for rnd, header, _, path in runs.get((bench, side), []):
                loads.append((os.path.getmtime(path), f"{side[0].upper()}{rnd} {header.get('load-start', '?').split()[0]}"))
        table.append((label, cells[0], cells[1], goal or "-", verdicts[0] or "-", verdicts[1] or "-",
                      ", ".join(text for _, text in sorted(loads))))
    widths = [max(len(row[i]) for row in table) for i in range(len(table[0]))]
    print("  ".join(h.ljust(w) for h, w in zip(table[0], widths)).rstrip())
    print("  ".join("-" * w for w in widths))
    for row in table[1:]:
        print("  ".join(c.ljust(w) for c, w in zip(row, widths)).rstrip())
    for bench in benches:
        for side in ("before", "after"):
            for rnd, header, _, path in runs.get((bench, side), []):
                if header.get("old-bench") == "yes":
                    notes.append(f"{bench}, {side}: {header.get('why', 'the old bench ran')}")
    if notes:
        print()
        for note in dict.fromkeys(notes):
            print(note)
    return status


if __name__ == "__main__":
    sys.exit(main())
