#!/usr/bin/env python3
"""Prints the figures table from the raw outputs that bench/run.sh keeps:
each figure beside its peer from the same run, as a ratio."""
import json
import os
import re
import sys

results = sys.argv[1]


def read(name):
    with open(os.path.join(results, name)) as f:
        return f.read()


def kv(text, prefix):
    """The key/value pairs of the line that starts with `prefix`; when the
    prefix itself carries a value, it is under the prefix."""
    for line in text.splitlines():
        words = line.split()
        if words and words[0] == prefix:
            start = 1 if len(words) % 2 else 0
            return dict(zip(words[start::2], words[start + 1::2]))
    raise SystemExit(f"no line {prefix!r} in the results")


def gbench(name):
    """Median CPU time (ns) and counters of each benchmark in a JSON file."""
    out = {}
    for b in json.loads(read(name))["benchmarks"]:
        if b.get("aggregate_name") == "median":
            scale = {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]]
            out[b["run_name"]] = dict(b, cpu_ns=b["cpu_time"] * scale)
    return out


def idle_ms(text):
    return float(re.search(r"\(([\d.]+) ms a minute\)", text).group(1))


def mib(kib):
    return f"{int(kib) / 1024:.2f} MiB"


def kib(n):
    return f"{float(n) / 1024:.1f} KiB"


enc, ring = gbench("bench_encode.json"), gbench("bench_ring.json")
post, once, mem = read("post.txt"), read("once.txt"), read("memory.txt")
ours, dump = enc["BM_EncodeBatchOurs"], enc["BM_EncodeBatchNlohmannDump"]
push, copy = ring["BM_RingPushPopBatch"], ring["BM_CopyIntoVector"]
idle, idle_peer = idle_ms(read("idle.txt")), idle_ms(read("idle_peer.txt"))
o_agent, o_peer = kv(once, "once_agent"), kv(once, "once_peer_curl_init")
p_ours = kv(post, "post_ours_per_second")
p_lib = kv(post, "post_libcurl_per_second")
p_spawn = kv(post, "post_spawn_per_second")
rate = {k: float(v["post_" + k + "_per_second"]) for k, v in
        (("ours", p_ours), ("libcurl", p_lib), ("spawn", p_spawn))}
send, flush = kv(post, "send_allocs"), kv(post, "flush_allocs")
window = kv(mem, "memory_window_seconds")
m10, mend = kv(mem, "memory_at_10s"), kv(mem, "memory_at_end")
mpeer = kv(mem, "memory_peer_curl_init")
o_ratio = float(o_agent["median_ms"]) / float(o_peer["median_ms"])

rows = [
    ("idle CPU, run mode, defaults, 60 s",
     f"{idle:.2f} ms a minute",
     f"C loop on two timerfds: {idle_peer:.2f} ms a minute; ratio {idle / idle_peer:.2f}×",
     "under 5 ms a minute"),
    (f"resident memory, run mode posting every second, {window['memory_window_seconds']} s "
     f"({window['posts']} posts, {window['connections']} connection)",
     f"RssAnon {mib(m10['RssAnon'])} at 10 s, {mib(mend['RssAnon'])} at the end; "
     f"VmHWM {mib(mend['VmHWM'])}",
     f"C program that only initialises libcurl: VmHWM {mib(mpeer['VmHWM'])}, RssAnon "
     f"{mib(mpeer['RssAnon'])}; ours {int(mend['VmHWM']) - int(mpeer['VmHWM'])} KiB above, "
     f"ratio {int(mend['VmHWM']) / int(mpeer['VmHWM']):.2f}×",
     "private under 2 MiB and flat; VmHWM within 1 MiB of the C program"),
    ("`agent -once`, defaults, wall time",
     f"median {o_agent['median_ms']} ms over {o_agent['runs']} runs",
     f"libcurl-initialising C program: median {o_peer['median_ms']} ms; ratio {o_ratio:.2f}×",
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
     f"{rate['ours']:.0f} batches/s, {p_ours['connections']} connection",
     f"libcurl C loop: {rate['libcurl']:.0f}/s, {p_lib['connections']} connection, ratio "
     f"{rate['ours'] / rate['libcurl']:.2f}×; curl command per batch: {rate['spawn']:.1f}/s, "
     f"{p_spawn['connections']} connections, ours {rate['ours'] / rate['spawn']:.0f}×",
     "at least 0.9× the libcurl loop; one connection"),
    ("allocations per flush that posts",
     f"{float(flush['flush_allocs']):.0f} C++ ({kib(flush['new_bytes'])}) + "
     f"{float(flush['curl']):.0f} in libcurl ({kib(flush['curl_bytes'])})",
     f"`Send` alone: {float(send['send_allocs']):.0f} C++ ({kib(send['new_bytes'])}) + "
     f"{float(send['curl']):.0f} in libcurl ({kib(send['curl_bytes'])})",
     "stated; cut what is not needed"),
]

print("| figure | ours | peer, same run | target |")
print("|---|---|---|---|")
for r in rows:
    print("| " + " | ".join(r) + " |")
