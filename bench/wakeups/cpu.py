#!/usr/bin/env python3
"""The whole program's CPU time and wake-ups in every minute of a recording, beside the piece writer
alone on the recording's own audio.

    cpu.py PID SECONDS MARK

Waits for the file MARK (the caller makes it once the recording has begun) and from that moment
samples the program and every process it started (web content, network, any other child) four times
a second for SECONDS, cut into minutes, the first one from the recording's very start.

CPU time: of each process, user + system of all its threads, those that ended included, and of the
children it has waited for (utime, stime, cutime, cstime of /proc/PID/stat), so a child or thread that
ends inside a minute still counts in it. Wake-ups: the voluntary context switches of every thread
(/proc/PID/task/TID/status), each thread kept at its last sampled value once it has ended, and
counted from 0 when it began inside the window; preemptions (involuntary switches) are printed
apart.

The peer is the program's own piece writer alone (bench/wakeups/writer_peer, WRITER_PEER) on the
audio the recording hears, the stage's two WAV files (MIC_WAV, CALL_WAV; by default mic.wav and
call.wav in the stage's E2E_TMP), the microphone's at the rate the sound server gives the
program's microphone stream, the call's at its loopback's. The goal is judged against the writer
paced as sound comes, a fragment each 150 ms, for as long as the window and beside it, so that
both meet the same machine at the same time: between fragments the processor does other work, and
the same writer costs more than in one hot burst. The writer at full speed is printed beside it,
the mean of a run as the stage starts the call and one right after the window (this machine's
speed drifts by a fifth from one minute to the next).

With WAKEUPS_LOAD=N, N busy loops (one process each, at the same priority as the program) keep the
machine busy from before the first writer run to after the second, beside the recording and the
peer alike; they are stopped by their pids.

Prints the goals, each minute's figures beside them, the whole window's, the load average, and where
the time and the wake-ups went. Exits 1 on a miss.
"""
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from processes import descendants, exe_name  # noqa: E402

GOAL_CPU_RATIO = 1.3  # the whole program, its children included, against the writer alone
GOAL_WAKEUPS_PER_S = 60.0  # of all the program's processes, in every minute
GOAL_WEB_CPU_PER_MIN = 0.2  # the web content process's seconds per minute, no window shown
SAMPLE_S = 0.25
PEER_SECONDS = 120  # of both tracks for each writer run: long enough that one run's luck matters little
TICKS = os.sysconf("SC_CLK_TCK")
WEB_CONTENT = "WebKitWebProcess"


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def stat_fields(path):
    """(comm, fields after the comm) of a /proc stat file, or None once it is gone."""
    try:
        with open(path, errors="replace") as f:
            stat = f.read()
    except OSError:
        return None
    return stat[stat.find("(") + 1:stat.rfind(")")], stat[stat.rfind(")") + 2:].split()


def process_cpu(pid):
    """User + system seconds of the process, its ended threads and the children it waited for."""
    got = stat_fields(f"/proc/{pid}/stat")
    if got is None:
        return None
    rest = got[1]
    return sum(int(rest[i]) for i in (11, 12, 13, 14)) / TICKS  # utime, stime, cutime, cstime


def thread_sample(pid, tid):
    """(name, voluntary, involuntary, CPU seconds) of one thread, or None once it is gone."""
    got = stat_fields(f"/proc/{pid}/task/{tid}/stat")
    if got is None:
        return None
    voluntary = involuntary = None
    try:
        with open(f"/proc/{pid}/task/{tid}/status", errors="replace") as f:
            for line in f:
                if line.startswith("voluntary_ctxt_switches:"):
                    voluntary = int(line.split()[1])
                elif line.startswith("nonvoluntary_ctxt_switches:"):
                    involuntary = int(line.split()[1])
    except OSError:
        return None
    if voluntary is None or involuntary is None:
        return None
    name, rest = got
    return name, voluntary, involuntary, (int(rest[11]) + int(rest[12])) / TICKS


class Tracker:
    """The latest figures of every process and thread of the program seen so far; one that has ended
    keeps what it had when last seen."""

    def __init__(self, pid):
        self.pid = pid
        self.processes = {}  # pid: [exe name, CPU seconds incl. waited-for children]
        self.threads = {}  # (pid, tid): [process name, thread name, voluntary, involuntary, CPU seconds]
        self.live = set()  # the pids seen in the latest sample
        self.live_threads = set()

    def sample(self):
        """Reads everything once; False when the program itself is gone."""
        own = process_cpu(self.pid)
        if own is None:
            return False
        pids = [self.pid] + descendants(self.pid)
        live = set()
        for pid in pids:
            cpu = own if pid == self.pid else process_cpu(pid)
            if cpu is None:
                continue
            live.add(pid)
            entry = self.processes.get(pid)
            if entry is None:
                self.processes[pid] = [exe_name(pid), cpu]
            else:
                entry[1] = cpu
            try:
                tids = os.listdir(f"/proc/{pid}/task")
            except OSError:
                continue
            for tid in tids:
                got = thread_sample(pid, tid)
                if got is not None:
                    self.threads[(pid, tid)] = [self.processes[pid][0], *got]
        self.live = live
        self.live_threads = {key for key in self.threads if key[0] in live and
                             os.path.exists(f"/proc/{key[0]}/task/{key[1]}")}
        return True

    def whole_cpu(self):
        """CPU seconds of the whole tree so far: each live process with the children it waited for.
        A child that ended and was waited for is in its parent's figure, whole; one that ended but is
        not waited for yet still shows as a process."""
        return sum(self.processes[pid][1] for pid in self.live)

    def mark(self):
        return {
            "at": time.monotonic(),
            "cpu": self.whole_cpu(),
            "processes": {pid: list(v) for pid, v in self.processes.items()},
            "threads": {key: list(v) for key, v in self.threads.items()},
            "live_threads": set(self.live_threads),
        }


def between(first, second):
    """Figures from one mark to the next: seconds, whole CPU, per-process CPU, per-thread deltas
    (voluntary, involuntary, CPU). A process or thread first seen after `first` counts from 0."""
    seconds = second["at"] - first["at"]
    processes = {}
    for pid, (name, cpu) in second["processes"].items():
        start = first["processes"].get(pid, (name, 0.0))[1]
        processes[pid] = (name, cpu - start)
    threads = {}
    for key, (pname, tname, voluntary, involuntary, cpu) in second["threads"].items():
        _, _, v0, i0, c0 = first["threads"].get(key, (pname, tname, 0, 0, 0.0))
        threads[key] = (pname, tname, voluntary - v0, involuntary - i0, cpu - c0)
    return seconds, second["cpu"] - first["cpu"], processes, threads


def stream_rate(pid, media_name):
    """The sample rate the sound server gives the program's record stream named `media_name`."""
    try:
        text = subprocess.run(["pactl", "list", "source-outputs"], capture_output=True, text=True,
                              timeout=20).stdout
    except (OSError, subprocess.TimeoutExpired):
        return None
    for block in text.split("\n\n"):
        if (re.search(rf'application\.process\.id = "{pid}"', block) and
                re.search(rf'media\.name = "{re.escape(media_name)}"', block)):
            # The stream's format reads as "float32le 1ch 48000Hz".
            found = re.search(r"\S+ \d+ch (\d+)Hz", block)
            if found:
                return int(found.group(1))
    return None


def default_source_rate():
    """The default source's sample rate: the microphone the program opens, at its own rate."""
    try:
        name = subprocess.run(["pactl", "get-default-source"], capture_output=True, text=True,
                              timeout=20).stdout.strip()
        rows = subprocess.run(["pactl", "list", "short", "sources"], capture_output=True, text=True,
                              timeout=20).stdout
    except (OSError, subprocess.TimeoutExpired):
        return None
    for row in rows.splitlines():
        cells = row.split("\t")
        if len(cells) >= 4 and cells[1] == name:
            found = re.search(r"(\d+)Hz", cells[3])
            return int(found.group(1)) if found else None
    return None


LOOPBACK_RATE = 48000  # the call loopback's own rate, whatever the output's


class Peer:
    """The writer alone on the recording's own audio, at the rates the program's streams get."""

    def __init__(self, program, mic_wav, call_wav):
        self.program, self.mic_wav, self.call_wav = program, mic_wav, call_wav
        self.folder = tempfile.mkdtemp(prefix="velmor-wakeups-")
        self.rates = None

    def prepare(self, mic_rate, call_rate):
        """Makes the stage's two files at these rates; False when it cannot."""
        for source, rate, name in ((self.mic_wav, mic_rate, "mic"), (self.call_wav, call_rate, "call")):
            out = os.path.join(self.folder, f"{name}.wav")
            if subprocess.run(["sox", source, "-r", str(rate), "-c", "1", "-b", "16", out],
                              capture_output=True).returncode:
                print(f"sox could not make {out}", file=sys.stderr)
                return False
        self.rates = (mic_rate, call_rate)
        return True

    def run(self, seconds=PEER_SECONDS, paced=False):
        """The writer alone's CPU seconds for `seconds` of both tracks, or None; with `paced`, a
        fragment each 150 ms."""
        mic, call = (os.path.join(self.folder, f"{n}.wav") for n in ("mic", "call"))
        command = [self.program, "--mic", mic, "--call", call, "--seconds", str(seconds)]
        try:
            out = subprocess.run(command + (["--paced"] if paced else []),
                                 capture_output=True, text=True, timeout=seconds * 2 + 600).stdout
        except (OSError, subprocess.TimeoutExpired):
            return None
        found = re.search(r"^writer alone: ([0-9.]+) s CPU", out, re.MULTILINE)
        return float(found.group(1)) if found else None

    def close(self):
        shutil.rmtree(self.folder, ignore_errors=True)


def start_load(count):
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(count)]


def stop_load(loops):
    for loop in loops:
        loop.kill()
        loop.wait()


def verdict(ok):
    return "met" if ok else "MISSED"


def main():
    pid, seconds, mark = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    load = int(os.environ.get("WAKEUPS_LOAD", "0"))
    stage = os.environ.get("E2E_TMP", "")  # the stage keeps the two files it plays there
    peer = Peer(os.environ["WRITER_PEER"], os.environ.get("MIC_WAV", os.path.join(stage, "mic.wav")),
                os.environ.get("CALL_WAV", os.path.join(stage, "call.wav")))
    loops = start_load(load)
    try:
        return measure(pid, seconds, mark, peer, load)
    finally:
        stop_load(loops)
        peer.close()


def follow(tracker, seconds, mark, window):
    """Samples the program from the moment MARK appears, keeping a mark at each minute's end."""
    try:
        follow_window(tracker, seconds, mark, window)
    except Exception as error:  # noqa: BLE001  (said in place of the figures, never lost in a thread)
        window["error"] = f"sampling failed: {error!r}"


def follow_window(tracker, seconds, mark, window):
    while not os.path.exists(mark):
        if not tracker.sample():
            window["error"] = "the program ended before it recorded"
            return
        time.sleep(0.05)
    window["late"] = time.time() - os.stat(mark).st_mtime
    tracker.sample()
    marks = window["marks"]
    marks.append(tracker.mark())
    for minute in range(max(1, round(seconds / 60))):
        end = marks[0]["at"] + min(seconds, (minute + 1) * 60)
        while (now := time.monotonic()) < end:
            time.sleep(min(SAMPLE_S, end - now))
            if not tracker.sample():
                window["error"] = "the program ended while it was measured"
                return
        marks.append(tracker.mark())


def measure(pid, seconds, mark, peer, load):
    print(f"goals: the whole program (its processes, their threads and children) <= {GOAL_CPU_RATIO} x the "
          f"writer alone on the recording's own audio; <= {GOAL_WAKEUPS_PER_S:.0f} wake-ups per second for all "
          f"its processes in every minute of the call, the first one too; the web content process < "
          f"{GOAL_WEB_CPU_PER_MIN} s CPU per minute with no window shown")
    print(f"fixed load beside the recording: {load} busy loop{'' if load == 1 else 's'}; load average "
          f"{loadavg()} at the start")
    # While the stage starts the call: the first writer run, the microphone at the default source's
    # rate (the program's streams are not open yet; checked against them after the window).
    mic_rate = default_source_rate()
    if mic_rate is None or not peer.prepare(mic_rate, LOOPBACK_RATE):
        print("the default source's rate is not known", file=sys.stderr)
        return 1
    # The window follows the recording from its first moment on a thread of its own, whether or not
    # the first writer run is over by then.
    tracker = Tracker(pid)
    window = {"marks": [], "error": None, "late": 0.0}
    sampler = threading.Thread(target=follow, args=(tracker, seconds, mark, window))
    sampler.start()
    paced = []
    pacer = threading.Thread(target=lambda: paced.append(peer.run(seconds, paced=True)))
    pacer.start()
    first_peer = peer.run()
    sampler.join()
    pacer.join()
    if window["error"] or len(window["marks"]) < 2:
        print(window["error"] or "the recording was not sampled", file=sys.stderr)
        return 1
    marks, late, minutes = window["marks"], window["late"], len(window["marks"]) - 1
    load_end = loadavg()
    rates = (stream_rate(pid, "microphone"), stream_rate(pid, "call audio"))
    if rates[0] is None:
        print("the program's microphone stream was not found on the sound server", file=sys.stderr)
        return 1
    rates = (rates[0], rates[1] or LOOPBACK_RATE)
    if rates != peer.rates:
        # The program's streams run at other rates than guessed: both runs at theirs, after the window.
        print(f"the program's streams run at {rates[0]} and {rates[1]} Hz; the writer runs twice after the window")
        if not peer.prepare(*rates):
            return 1
        first_peer = peer.run()
        paced = [peer.run(seconds, paced=True)]
    second_peer = peer.run()
    if first_peer is None or second_peer is None or paced[0] is None:
        print("the writer peer gave no figure", file=sys.stderr)
        return 1
    peer_per_min = paced[0] / (seconds / 60)
    burst_per_min = (first_peer + second_peer) / 2 / (PEER_SECONDS / 60)
    print(f"the writer alone on the recording's own audio (microphone at {peer.rates[0]} Hz, call at "
          f"{peer.rates[1]} Hz), paced as sound comes: {paced[0]:.3f} s CPU for {seconds} s of both tracks, "
          f"{peer_per_min:.2f} s per minute")
    print(f"the same writer at full speed: {first_peer:.3f} s CPU as the call began, {second_peer:.3f} s right "
          f"after the window, for {PEER_SECONDS} s of both tracks: {burst_per_min:.2f} s per minute "
          f"(paced, it costs {peer_per_min / burst_per_min if burst_per_min > 0 else float('inf'):.2f} x as much)")
    if late > 1:
        print(f"(the window began {late:.1f} s after the recording did)")

    misses = 0
    worst = (0.0, 0)
    print("minute  whole CPU s/min  x writer  (x at full speed)  wake-ups/s  preemptions/s  web content CPU s/min")
    for minute in range(minutes):
        length, cpu, processes, threads = between(marks[minute], marks[minute + 1])
        per_min = cpu / length * 60
        ratio = per_min / peer_per_min if peer_per_min > 0 else float("inf")
        woke = sum(t[2] for t in threads.values()) / length
        preempted = sum(t[3] for t in threads.values()) / length
        web = [cpu for name, cpu in processes.values() if name.startswith(WEB_CONTENT)]
        web_per_min = sum(web) / length * 60
        ok = ratio <= GOAL_CPU_RATIO and woke <= GOAL_WAKEUPS_PER_S and web and web_per_min < GOAL_WEB_CPU_PER_MIN
        misses += not ok
        worst = max(worst, (woke, minute + 1))
        burst = per_min / burst_per_min if burst_per_min > 0 else float("inf")
        print(f"{minute + 1:6d}  {per_min:15.2f}  {ratio:8.2f}  {burst:17.2f}  {woke:10.1f}  {preempted:13.1f}  "
              f"{web_per_min:21.2f}  {verdict(ok)}")

    length, cpu, processes, threads = between(marks[0], marks[-1])
    cpu_per_min = cpu / length * 60
    ratio = cpu_per_min / peer_per_min if peer_per_min > 0 else float("inf")
    wakeups = sum(t[2] for t in threads.values()) / length
    preemptions = sum(t[3] for t in threads.values()) / length
    ok = ratio <= GOAL_CPU_RATIO
    misses += not ok
    print(f"CPU of the whole program while recording: {cpu_per_min:.2f} s per minute "
          f"({cpu_per_min / 60 * 100:.1f} % of a core), {ratio:.2f} x the writer alone's {peer_per_min:.2f} s "
          f"for the same audio paced as it comes (goal <= {GOAL_CPU_RATIO} x) {verdict(ok)}; "
          f"{cpu_per_min / burst_per_min if burst_per_min > 0 else float('inf'):.2f} x the writer at full speed")
    ok = wakeups <= GOAL_WAKEUPS_PER_S
    misses += not ok
    print(f"wake-ups of the whole program while recording: {wakeups:.0f} per second over {length:.0f} s "
          f"(goal <= {GOAL_WAKEUPS_PER_S:.0f} in every minute) {verdict(ok)}; preemptions (not judged): "
          f"{preemptions:.0f} per second")
    print(f"wake-ups in the worst minute: {worst[0]:.0f} per second (minute {worst[1]}) (goal <= "
          f"{GOAL_WAKEUPS_PER_S:.0f}) {verdict(worst[0] <= GOAL_WAKEUPS_PER_S)}")
    web = [(p, c) for p, (name, c) in processes.items() if name.startswith(WEB_CONTENT)]
    web_per_min = sum(c for _, c in web) / length * 60
    web_woke = sum(t[2] for (p, _), t in threads.items() if any(p == w for w, _ in web)) / length
    ok = bool(web) and web_per_min < GOAL_WEB_CPU_PER_MIN
    misses += not ok
    print(f"CPU of the web content process, no window shown: {web_per_min:.2f} s per minute, {web_woke:.0f} "
          f"wake-ups per second ({len(web)} process{'' if len(web) == 1 else 'es'}) (goal < "
          f"{GOAL_WEB_CPU_PER_MIN} s) {verdict(ok)}")
    print(f"load average: {loadavg()} after the peer ({load_end} at the window's end)")

    woke_by_process = collections.Counter()
    for (p, _), t in threads.items():
        woke_by_process[p] += t[2]
    print("processes: CPU seconds per minute (waited-for children included), wake-ups per second")
    for p, (name, c) in sorted(processes.items(), key=lambda r: -r[1][1]):
        if p not in tracker.live and c == 0 and woke_by_process[p] == 0:
            continue  # ended before the window
        state = "" if p in tracker.live else " (ended in the window, counted to its last sample)"
        print(f"  {p} {name}: {c / length * 60:.2f}, {woke_by_process[p] / length:.1f}{state}")
    print("threads waking most (by process and name): wake-ups per second, preemptions per second, CPU "
          "seconds per minute")
    by_name = collections.defaultdict(lambda: [0, 0, 0.0])
    for pname, tname, voluntary, involuntary, c in threads.values():
        row = by_name[(pname, tname)]
        row[0] += voluntary
        row[1] += involuntary
        row[2] += c
    for (pname, tname), (voluntary, involuntary, c) in sorted(by_name.items(), key=lambda r: -r[1][0])[:15]:
        print(f"  {voluntary / length:7.1f}  {involuntary / length:7.1f}  {c / length * 60:5.2f}  {pname}: {tname}")
    born = sum(1 for key in marks[-1]["threads"] if key not in marks[0]["threads"])
    ended = collections.Counter(
        f"{v[0]}: {v[1]}" for key, v in marks[-1]["threads"].items()
        if key not in marks[-1]["live_threads"] and (key not in marks[0]["threads"] or key in marks[0]["live_threads"]))
    print(f"threads begun in the window: {born}; threads that ended in it (counted to their last sample): "
          f"{sum(ended.values())}{' (' if ended else ''}{', '.join(f'{n} x {c}' for n, c in ended.most_common())}"
          f"{')' if ended else ''}")
    return 1 if misses else 0


if __name__ == "__main__":
    sys.exit(main())
