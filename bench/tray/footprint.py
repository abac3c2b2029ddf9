#!/usr/bin/env python3
"""Measures a running program at rest: resident memory, threads by name, and the CPU time and
wake-ups it spends over a span, for the program itself and for the processes under it; the
window's own process (mirelo-window), when one runs, also by itself.

    footprint.py PID SECONDS LABEL

Prints one block of text for people and, last, one line of key=value figures for scripts;
exits 1 when the process is gone before the span ends.
"""

import collections
import os
import sys
import time

TICKS = os.sysconf("SC_CLK_TCK")


def read(path):
    with open(path, encoding="utf-8", errors="replace") as file:
        return file.read()


def status_field(pid, name):
    for line in read(f"/proc/{pid}/status").splitlines():
        if line.startswith(name + ":"):
            return int(line.split()[1])
    return 0


def pss_kib(pid):
    for line in read(f"/proc/{pid}/smaps_rollup").splitlines():
        if line.startswith("Pss:"):
            return int(line.split()[1])
    return 0


def cpu_ticks(pid, tid=None):
    path = f"/proc/{pid}/stat" if tid is None else f"/proc/{pid}/task/{tid}/stat"
    fields = read(path).rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def parent_of(pid):
    return int(read(f"/proc/{pid}/stat").rsplit(")", 1)[1].split()[1])


def descendants(root):
    children = collections.defaultdict(list)
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                children[parent_of(int(entry))].append(int(entry))
            except (FileNotFoundError, ProcessLookupError):
                pass
    found, todo = [], [root]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def threads(pid):
    """{tid: (name, wake-ups so far, cpu ticks so far)}"""
    result = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            name = read(f"/proc/{pid}/task/{tid}/comm").strip()
            switches = 0
            for line in read(f"/proc/{pid}/task/{tid}/status").splitlines():
                if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                    switches += int(line.split()[1])
            result[int(tid)] = (name, switches, cpu_ticks(pid, tid))
        except (FileNotFoundError, ProcessLookupError):
            pass
    return result


def group_name(name):
    # Numbered pools ("llvmpipe-3", "QtWebEngine…") are told as one kind.
    return name.rstrip("0123456789").rstrip("-:_ ") or name


def window_processes(pid):
    found = []
    for child in descendants(pid):
        try:
            if read(f"/proc/{child}/comm").strip() == "mirelo-window":
                found.append(child)
        except (FileNotFoundError, ProcessLookupError):
            pass
    return found


def snapshot(pid):
    helpers = descendants(pid)
    return {
        "threads": threads(pid),
        "cpu": cpu_ticks(pid),
        "rss": status_field(pid, "VmRSS"),
        "helpers": {h: (cpu_ticks(h), pss_kib(h), status_field(h, "Threads")) for h in helpers if os.path.exists(f"/proc/{h}")},
        "helper_threads": {h: threads(h) for h in helpers if os.path.exists(f"/proc/{h}")},
        "pss": pss_kib(pid),
    }


def main():
    pid, seconds, label = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
    before = snapshot(pid)
    time.sleep(seconds)
    if not os.path.exists(f"/proc/{pid}"):
        print(f"{label}: the program ended during the measurement", file=sys.stderr)
        return 1
    after = snapshot(pid)

    kinds = collections.Counter(group_name(name) for name, _, _ in after["threads"].values())
    wakeups = collections.Counter()
    for tid, (name, switches, _) in after["threads"].items():
        wakeups[group_name(name)] += switches - before["threads"].get(tid, (name, 0, 0))[1]
    helper_cpu = sum(cpu - before["helpers"].get(h, (0, 0, 0))[0] for h, (cpu, _, _) in after["helpers"].items())
    helper_pss = sum(pss for _, pss, _ in after["helpers"].values())
    helper_threads = sum(count for _, _, count in after["helpers"].values())
    # Counted thread by thread, as for the program: a process's sum over its live threads
    # loses, when one of them ends during the span (the renderer's pool shrinks after the
    # page loads), that thread's whole life's count, and came out far too low.
    # Which of a helper's threads wake shows what drives it: the renderer's main thread for the
    # page's own work, its compositor and the display compositor for frames.
    helper_kinds = collections.Counter()
    helper_thread_wakeups = collections.Counter()
    for h, helper in after["helper_threads"].items():
        try:
            process = read(f"/proc/{h}/comm").strip()
        except (FileNotFoundError, ProcessLookupError):
            process = "(ended)"
        for tid, (name, switches, _) in helper.items():
            kind = f"{process}/{group_name(name)}"
            helper_kinds[kind] += 1
            helper_thread_wakeups[kind] += switches - before["helper_threads"].get(h, {}).get(tid, (name, 0, 0))[1]
    # The window's process and the page's renderer are helpers: what the page does wakes them.
    helper_wakeups = sum(helper_thread_wakeups.values())

    windows = window_processes(pid)
    window_rss = sum(status_field(w, "VmRSS") for w in windows)
    window_cpu = sum(cpu - before["helpers"].get(w, (0, 0, 0))[0] for w, (cpu, _, _) in after["helpers"].items()
                     if w in windows)

    print(f"[{label}]")
    print(f"  resident        {after['rss'] / 1024:.1f} MiB (PSS {after['pss'] / 1024:.1f} MiB)")
    if windows:
        print(f"  window process  resident {window_rss / 1024:.1f} MiB, CPU {window_cpu / TICKS:.2f} s; with the "
              f"program {(after['rss'] + window_rss) / 1024:.1f} MiB")
    print(f"  threads         {len(after['threads'])}")
    print(f"  CPU over {seconds:.0f} s   {(after['cpu'] - before['cpu']) / TICKS:.2f} s")
    print(f"  wake-ups        {sum(wakeups.values())} ({sum(wakeups.values()) / seconds:.1f}/s)")
    print(f"  helper processes {len(after['helpers'])}: PSS {helper_pss / 1024:.1f} MiB, {helper_threads} threads, "
          f"CPU {helper_cpu / TICKS:.2f} s, {helper_wakeups} wake-ups ({helper_wakeups / seconds:.1f}/s)")
    print("  threads by name (count, wake-ups over the span):")
    for kind, count in sorted(kinds.items(), key=lambda item: (-item[1], item[0])):
        print(f"    {kind:<20} {count:>3} {wakeups[kind]:>7}")
    if helper_kinds:
        print("  helper threads by process and name (count, wake-ups over the span):")
        for kind, count in sorted(helper_kinds.items(), key=lambda item: (-helper_thread_wakeups[item[0]], item[0])):
            if helper_thread_wakeups[kind] > 0:
                print(f"    {kind:<36} {count:>3} {helper_thread_wakeups[kind]:>7}")
    # Mesa's software renderer names its threads llvmpipe-N; on this desktop they exist only
    # while a GL context does.
    renderer = sum(count for kind, count in kinds.items() if kind.startswith("llvmpipe"))
    web_engine = int(any("libQt6WebEngineCore" in line for line in read(f"/proc/{pid}/maps").splitlines()))
    print(f"values rss_mib={after['rss'] / 1024:.1f} threads={len(after['threads'])} "
          f"cpu_s={(after['cpu'] - before['cpu']) / TICKS:.2f} wakeups_per_s={sum(wakeups.values()) / seconds:.2f} "
          f"renderer_threads={renderer} web_engine_mapped={web_engine} window_processes={len(windows)} "
          f"window_rss_mib={window_rss / 1024:.1f} both_rss_mib={(after['rss'] + window_rss) / 1024:.1f} "
          f"helper_wakeups_per_s={helper_wakeups / seconds:.2f} helper_cpu_s={helper_cpu / TICKS:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
