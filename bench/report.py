#!/usr/bin/env python3
"""Prints the figures table from the raw outputs that bench/run.sh keeps:
each figure beside its peer from the same run, as a ratio."""
import json
import os
import re
import sys

results = sys.argv[1] if len(sys.argv) == 2 else sys.exit("usage: report.py RESULTS-DIR")


class Missing(Exception):
    """A figure the table needs is not in the raw outputs."""


def read(name):
    try:
        with open(os.path.join(results, name)) as f:
            return f.read()
    except OSError as e:
        raise Missing(f"{name}: cannot be read ({e.strerror})") from e


def number(word):
    try:
        return float(word)
    except ValueError:
        return None


def line_of(name, prefix):
    for line in read(name).splitlines():
        words = line.split()
        if words and words[0] == prefix:
            return words
    raise Missing(f"{name}: no line {prefix!r}")


def kv(name, prefix, *keys):
    """The numbers of the line of file `name` that starts with `prefix`,
    laid out as "prefix [value] key value key value ...": a value right
    after the prefix is under the prefix itself. Every key asked for must be
    there with a number, or the figure is missing."""
    words = line_of(name, prefix)
    start = 1 if len(words) % 2 else 0
    pairs = dict(zip(words[start::2], words[start + 1::2]))
    out = {}
    for key in keys:
        value = number(pairs.get(key, ""))
        if value is None:
            raise Missing(f"{name}: line {prefix!r} has no number for {key!r}: {' '.join(words)!r}")
        out[key] = value
    return out


def gbench(name, *runs):
    """Median CPU time (ns) and counters of the named benchmarks in a
    Google Benchmark JSON file."""
    try:
        data = json.loads(read(name))
    except json.JSONDecodeError as e:
        raise Missing(f"{name}: not JSON ({e})") from e
    out = {}
    for b in data.get("benchmarks", []):
        if b.get("aggregate_name") == "median":
            scale = {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]]
            out[b["run_name"]] = dict(b, cpu_ns=b["cpu_time"] * scale)
    for run in runs:
        if run not in out:
            raise Missing(f"{name}: no median for {run}")
    return out


def idle_ms(name):
    m = re.search(r"\(([\d.]+) ms a minute\)", read(name))
    if m is None:
        raise Missing(f"{name}: no idle CPU figure")
    return float(m.group(1))


def mib(kib):
    return f"{kib / 1024:.2f} MiB"


def kib(n):
    return f"{float(n) / 1024:.1f} KiB"


def rows():
    enc = gbench("bench_encode.json", "BM_EncodeBatchOurs", "BM_EncodeBatchNlohmannDump")
    ring = gbench("bench_ring.json", "BM_RingPushPopBatch", "BM_CopyIntoVector")
    ours, dump = enc["BM_EncodeBatchOurs"], enc["BM_EncodeBatchNlohmannDump"]
    push, copy = ring["BM_RingPushPopBatch"], ring["BM_CopyIntoVector"]
    idle, idle_peer = idle_ms("idle.txt"), idle_ms("idle_peer.txt")
    o_agent = kv("once.txt", "once_agent", "median_ms", "runs")
    o_peer = kv("once.txt", "once_peer_curl_init", "median_ms")
    rate, conns = {}, {}
    for k in ("ours", "libcurl", "spawn"):
        line = "post_" + k + "_per_second"
        got = kv("post.txt", line, line, "connections")
        rate[k], conns[k] = got[line], int(got["connections"])
    allocs = ("new_bytes", "curl", "curl_bytes")
    send = kv("post.txt", "send_allocs", "send_allocs", *allocs)
    flush = kv("post.txt", "flush_allocs", "flush_allocs", *allocs)
    window = kv("memory.txt", "memory_window_seconds", "memory_window_seconds", "posts",
                "connections")
    m10 = kv("memory.txt", "memory_at_10s", "RssAnon")
    mend = kv("memory.txt", "memory_at_end", "RssAnon", "VmHWM")
    mpeer = kv("memory.txt", "memory_peer_curl_init", "RssAnon", "VmHWM")
    o_ratio = o_agent["median_ms"] / o_peer["median_ms"]
    return [
        ("idle CPU, run mode, defaults, 60 s",
         f"{idle:.2f} ms a minute",
         f"C loop on two timerfds: {idle_peer:.2f} ms a minute; ratio {idle / idle_peer:.2f}×",
         "under 5 ms a minute"),
        (f"resident memory, run mode posting every second, "
         f"{window['memory_window_seconds']:.0f} s "
         f"({window['posts']:.0f} posts, {window['connections']:.0f} connection)",
         f"RssAnon {mib(m10['RssAnon'])} at 10 s, {mib(mend['RssAnon'])} at the end; "
         f"VmHWM {mib(mend['VmHWM'])}",
         f"C program that only initialises libcurl: VmHWM {mib(mpeer['VmHWM'])}, RssAnon "
         f"{mib(mpeer['RssAnon'])}; ours {mend['VmHWM'] - mpeer['VmHWM']:.0f} KiB above, "
         f"ratio {mend['VmHWM'] / mpeer['VmHWM']:.2f}×",
         "private under 2 MiB and flat; VmHWM within 1 MiB of the C program"),
        ("`agent -once`, defaults, wall time",
         f"median {o_agent['median_ms']:.2f} ms over {o_agent['runs']:.0f} runs",
         f"libcurl-initialising C program: median {o_peer['median_ms']:.2f} ms; "
         f"ratio {o_ratio:.2f}×",
         "within 1.2×"),
        ("batch encoding, 50 inventory events with labels",
         f"{ours['cpu_ns'] / 1e3:.1f} µs, {ours['allocs']:.0f} allocations",
         f"nlohmann-json dump of the same document: {dump['cpu_ns'] / 1e3:.1f} µs; "
         f"ours {dump['cpu_ns'] / ours['cpu_ns']:.1f}× faster",
         "at least 5× faster"),
        ("ring, 50 × `Push` then `PopBatch(50)`",
         f"{push['cpu_ns'] / 1e3:.1f} µs, {push['allocs']:.0f} allocations",
         f"the same events copied into a vector: {copy['cpu_ns'] / 1e3:.1f} µs; "
         f"ratio {push['cpu_ns'] / copy['cpu_ns']:.2f}×",
         "within 2×"),
        ("posting, batches of 50 to a local server answering 200",
         f"{rate['ours']:.0f} batches/s, {conns['ours']} connection",
         f"libcurl C loop: {rate['libcurl']:.0f}/s, {conns['libcurl']} connection, ratio "
         f"{rate['ours'] / rate['libcurl']:.2f}×; curl command per batch: "
         f"{rate['spawn']:.1f}/s, {conns['spawn']} connections, "
         f"ours {rate['ours'] / rate['spawn']:.0f}×",
         "at least 0.9× the libcurl loop; one connection"),
        ("allocations per flush that posts",
         f"{flush['flush_allocs']:.0f} C++ ({kib(flush['new_bytes'])}) + "
         f"{flush['curl']:.0f} in libcurl ({kib(flush['curl_bytes'])})",
         f"`Send` alone: {send['send_allocs']:.0f} C++ ({kib(send['new_bytes'])}) + "
         f"{send['curl']:.0f} in libcurl ({kib(send['curl_bytes'])})",
         "stated; cut what is not needed"),
    ]


def main():
    try:
        table = rows()
    except Missing as e:
        sys.exit(f"report.py: a figure is missing, no table printed: {e}\n"
                 f"(raw outputs in {results}; rerun the benchmark that writes it)")
    print("| figure | ours | peer, same run | target |")
    print("|---|---|---|---|")
    for r in table:
        print("| " + " | ".join(r) + " |")


main()
