#!/usr/bin/env python3
"""CPU per check by where it goes, from a profile that `bench/run --perf DIR` wrote.

    bench/perf_breakdown.py DIR/perf-11000.data 11000         # the daemon
    bench/perf_breakdown.py DIR/floor-bare-11000.data 11000   # the bare loop

Each sample (cpu-clock, with DWARF call chains) is put in the first bucket whose frames it holds;
a bucket's share of the samples times the process's sampled CPU gives microseconds per check.
"""

import collections
import re
import subprocess
import sys

# (bucket, frames the stack must hold, one of which the stack must also hold); first match wins.
RULES = [
    ("alert thread: TLS write", ["alert_thread"], ["SSL_write"]),
    ("alert thread: logging", ["alert_thread"], ["spdlog"]),
    ("alert thread: other (queue wait, freeing entries)", ["alert_thread"], []),
    ("metrics thread: line building", ["metrics_thread"], ["submit", "build_service", "line"]),
    ("metrics thread: other (write request, queue wait)", ["metrics_thread"], []),
    ("scheduler: Redis KEYS/GET", ["Scheduler::"], ["RedisClusterWrapper"]),
    ("scheduler: JSON decode", ["Scheduler::"], ["JsonSerializer::decode"]),
    ("scheduler: other", ["Scheduler::"], []),
    ("worker: curl_easy_perform", ["worker_thread"], ["curl_easy_perform"]),
    ("worker: curl_easy_cleanup", ["worker_thread"], ["curl_easy_cleanup"]),
    ("worker: other libcurl (init, setopt)", ["worker_thread"], ["curl_"]),
    ("worker: TcpCheck", ["worker_thread"], ["TcpCheck"]),
    ("worker: HttpCheck outside libcurl", ["worker_thread"], ["HttpCheck"]),
    ("worker: handle_check other", ["worker_thread"], ["handle_check"]),
    ("worker: state record decode", ["worker_thread"], ["MsgpackReader"]),
    ("worker: state record encode", ["worker_thread"], ["MsgpackWriter"]),
    ("worker: StateTracker::observe (GET, SET NX or SET, the rest)", ["worker_thread"],
     ["StateTracker::observe"]),
    ("worker: logging", ["worker_thread"], ["spdlog"]),
    ("worker: Redis outside observe", ["worker_thread"], ["RedisClusterWrapper"]),
    ("worker: queues (put, take, wake-ups)", ["worker_thread"],
     ["BlockingQueue", "pthread_cond", "futex"]),
    ("worker: other", ["worker_thread"], []),
    ("main thread: start-up", ["zelkor::(anonymous namespace)::run"], []),
    ("floor: curl_easy_perform", ["main::{lambda"], ["curl_easy_perform"]),
    ("floor: curl_easy_cleanup", ["main::{lambda"], ["curl_easy_cleanup"]),
    ("floor: other libcurl", ["main::{lambda"], ["curl_"]),
    ("floor: Redis", ["main::{lambda"], ["redis"]),
    ("floor: other", ["main::{lambda"], []),
    ("no user frames (context switches, softirq)", [], []),
]


def stacks(path):
    text = subprocess.run(["perf", "script", "-i", path, "-F", "comm,tid,ip,sym"],
                          capture_output=True, text=True, check=True).stdout
    cur = []
    for line in text.splitlines():
        if not line.strip():
            if cur:
                yield cur
            cur = []
        elif line[0] not in " \t":
            cur = []
        else:
            parts = line.strip().split(None, 1)
            if len(parts) == 2:
                cur.append(re.sub(r"\+0x[0-9a-f]+$", "", parts[1]))
    if cur:
        yield cur


def main():
    path, checks = sys.argv[1], int(sys.argv[2])
    hz = 1000  # bench/run samples at 1000 Hz
    counts = collections.Counter()
    total = 0
    for st in stacks(path):
        total += 1
        for name, need, any_of in RULES:
            if all(any(n in f for f in st) for n in need) and (
                    not any_of or any(any(a in f for f in st) for a in any_of)):
                counts[name] += 1
                break
    us = 1e6 / hz / checks
    print(f"{total} samples, {total * us:.0f} µs of CPU per check")
    for name, _, _ in RULES:
        if counts[name]:
            print(f"{counts[name] * us:7.1f} µs  {100 * counts[name] / total:5.1f}%  {name}")


if __name__ == "__main__":
    main()
