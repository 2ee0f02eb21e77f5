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
    """CPU ms a minute, µs a wake-up and VmRSS KiB of one idle.sh output."""
    text = read(name)
    m = re.search(r"\(([\d.]+) ms a minute\)", text)
    w = re.search(r"wake-ups: +(\d+) \((\d+) us each\)", text)
    r = re.search(r"VmRSS at 10 s: +(\d+) KiB", text)
    if m is None or w is None or r is None:
        raise Missing(f"{name}: no idle CPU, wake-up or VmRSS figure")
    return float(m.group(1)), float(w.group(2)), float(r.group(1))


def mib(kib):
    return f"{kib / 1024:.2f} MiB"


def kib(n):
    return f"{float(n) / 1024:.1f} KiB"


TRANSPORTS = (("plain", "HTTP/1.1"), ("tls", "HTTP/1.1 over TLS"), ("h2", "HTTP/2 over TLS"))


def posting_rows():
    out = []
    targets = {"plain": "CPU ≤ 1.05× the libcurl loop; one connection",
               "tls": "CPU ≤ 1.10× the libcurl loop; one connection",
               "h2": "CPU ≤ 1.10× the libcurl loop; one connection"}
    for t, name in TRANSPORTS:
        got = {}
        for who in ("ours", "libcurl"):
            line = f"post_{t}_{who}_per_second"
            got[who] = kv("post.txt", line, line, "cpu_us_per_post", "connections",
                          "h2_connections")
            got[who]["rate"] = got[who][line]
        o, p = got["ours"], got["libcurl"]
        h2 = f", {o['h2_connections']:.0f} of them HTTP/2" if t == "h2" else ""
        out.append((
            f"posting, {name}, batches of 50 back to back to a local server answering 200",
            f"{o['cpu_us_per_post']:.1f} µs CPU a post; {o['rate']:.0f} batches/s; "
            f"{o['connections']:.0f} connection{h2}",
            f"libcurl C loop, one handle set up once: {p['cpu_us_per_post']:.1f} µs, "
            f"{p['rate']:.0f}/s, {p['connections']:.0f} connection; CPU ratio "
            f"{o['cpu_us_per_post'] / p['cpu_us_per_post']:.2f}×, rate ratio "
            f"{o['rate'] / p['rate']:.2f}×",
            targets[t]))
    spawn = kv("post.txt", "post_spawn_per_second", "post_spawn_per_second", "connections")
    plain = kv("post.txt", "post_plain_ours_per_second", "post_plain_ours_per_second")
    out.append((
        "posting, HTTP/1.1: the curl command run once per batch",
        f"ours {plain['post_plain_ours_per_second'] / spawn['post_spawn_per_second']:.0f}× its rate",
        f"{spawn['post_spawn_per_second']:.1f} batches/s, {spawn['connections']:.0f} connections",
        "—"))
    for t, name in TRANSPORTS[:2]:
        calls = {}
        for who in ("ours", "libcurl"):
            words = line_of("post.txt", f"syscalls_{t}_{who}")
            calls[who] = kv("post.txt", f"syscalls_{t}_{who}", "per_post")["per_post"]
            calls[who + "_by"] = ", ".join(
                f"{words[i + 1]} {words[i]}" for i in range(3, len(words) - 1, 2))
        out.append((
            f"system calls per post, {name}",
            f"{calls['ours']:.1f}: {calls['ours_by']}",
            f"libcurl C loop: {calls['libcurl']:.1f}: {calls['libcurl_by']}",
            "stated; cut what is not needed"))
    return out


def memory_rows():
    out = []
    window = kv("memory.txt", "memory_window_seconds", "memory_window_seconds")
    secs = window["memory_window_seconds"]
    keys = ("requests", "connections", "at_10s_RssAnon", "VmHWM", "RssAnon",
            "max_RssAnon_after_60s")
    for t, name in TRANSPORTS + (("tlsnodir", "HTTP/1.1 over TLS, SSL_CERT_DIR unset"),):
        a = kv("memory.txt", f"memory_{t}_agent", *keys)
        p = kv("memory.txt", f"memory_{t}_peer", *keys)
        out.append((
            f"resident memory, run mode posting every second, {name}, {secs:.0f} s "
            f"({a['requests']:.0f} posts, {a['connections']:.0f} connection)",
            f"VmHWM {mib(a['VmHWM'])}; RssAnon {mib(a['at_10s_RssAnon'])} at 10 s, "
            f"{mib(a['RssAnon'])} at the end, at most {mib(a['max_RssAnon_after_60s'])} "
            f"after the first minute",
            f"C program posting the same body every second through libcurl "
            f"({p['requests']:.0f} posts, {p['connections']:.0f} connection): VmHWM "
            f"{mib(p['VmHWM'])}, RssAnon {mib(p['RssAnon'])}; ratios VmHWM "
            f"{a['VmHWM'] / p['VmHWM']:.2f}×, RssAnon {a['RssAnon'] / p['RssAnon']:.2f}×",
            "no worse than the C poster, and flat" if t != "plain" else
            "private under 2 MiB and flat"))
    return out


def tls_rows():
    out = []
    for d, name in (("set", "SSL_CERT_DIR=/etc/ssl/certs"), ("unset", "SSL_CERT_DIR unset")):
        o = kv("tls.txt", f"tls_first_dir_{d}_ours", "median_cpu_us", "later_cpu_us", "runs")
        p = kv("tls.txt", f"tls_first_dir_{d}_libcurl", "median_cpu_us")
        out.append((
            f"first post over TLS of a process (roots, first TLS context, handshake), {name}, "
            f"SSL_CERT_FILE the run's CA, CPU time",
            f"median {o['median_cpu_us'] / 1e3:.2f} ms over {o['runs']:.0f} processes; a later "
            f"client's post {o['later_cpu_us'] / 1e3:.2f} ms",
            f"the C poster's first post, CA file and directory set alike: median "
            f"{p['median_cpu_us'] / 1e3:.2f} ms; ratio {o['median_cpu_us'] / p['median_cpu_us']:.2f}×",
            "what libcurl alone costs"))
    return out


def instructions_rows():
    out = []
    system = line_of("instructions.txt", "instructions_system")
    where = f"{system[1].replace('_', ' ')}, libcurl {system[3]}"
    short, long = system[5].split("_")
    targets = {"plain": "≤ 1.05× the floor", "tls": "≤ 1.10× the floor"}
    for t, name in TRANSPORTS[:2]:
        got = {}
        for what in ("instructions", "allocations"):
            for who in ("agent", "floor"):
                got[what, who] = kv("instructions.txt", f"{what}_{t}_{who}", "per_post")["per_post"]
        ia, i_f = got["instructions", "agent"], got["instructions", "floor"]
        aa, af = got["allocations", "agent"], got["allocations", "floor"]
        out.append((
            f"instructions a post, run mode posting once a second to a local server answering "
            f"503, {name}, the whole process ({where}; windows of {short} s and {long} s)",
            f"{ia:,.0f} instructions, {aa:.0f} allocations",
            f"libcurl C floor making the agent's request: {i_f:,.0f} instructions, "
            f"{af:.0f} allocations; ratio {ia / i_f:.3f}×, allocations {aa - af:+.0f}",
            f"{targets[t]}; allocations at most the floor's + 3"))
    return out


def rows():
    enc = gbench("bench_encode.json", "EncodeBatchOurs", "EncodeBatchNlohmannDump")
    ring = gbench("bench_ring.json", "RingPushPopBatch", "CopyIntoVector")
    ours, dump = enc["EncodeBatchOurs"], enc["EncodeBatchNlohmannDump"]
    push, copy = ring["RingPushPopBatch"], ring["CopyIntoVector"]
    idle, idle_peer = idle_ms("idle.txt"), idle_ms("idle_peer.txt")
    idle_sized = idle_ms("idle_peer_sized.txt")
    o_agent = kv("once.txt", "once_agent", "median_ms", "runs")
    o_peer = kv("once.txt", "once_peer_print_once", "median_ms")
    allocs = ("new_bytes", "curl", "curl_bytes")
    send = kv("post.txt", "send_allocs", "send_allocs", *allocs)
    flush = kv("post.txt", "flush_allocs", "flush_allocs", *allocs)
    o_ratio = o_agent["median_ms"] / o_peer["median_ms"]
    return [
        ("idle CPU, run mode, defaults, 60 s",
         f"{idle[0]:.2f} ms a minute, {idle[1]:.0f} µs a wake-up; VmRSS {mib(idle[2])}",
         f"C loop on two timerfds: {idle_peer[0]:.2f} ms a minute, {idle_peer[1]:.0f} µs a "
         f"wake-up, VmRSS {mib(idle_peer[2])}; ratio {idle[0] / idle_peer[0]:.2f}×. The same "
         f"loop holding 9 MiB resident: {idle_sized[0]:.2f} ms a minute, {idle_sized[1]:.0f} µs "
         f"a wake-up, VmRSS {mib(idle_sized[2])}; ratio {idle[0] / idle_sized[0]:.2f}×",
         "under 5 ms a minute; ≤ 1.5× the C loop"),
        *memory_rows(),
        ("`agent -once`, defaults (no backend, so libcurl is never initialised), wall time",
         f"median {o_agent['median_ms']:.2f} ms over {o_agent['runs']:.0f} runs",
         f"C program printing the same three lines, libcurl loaded but not initialised: "
         f"median {o_peer['median_ms']:.2f} ms; ratio {o_ratio:.2f}×",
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
        *posting_rows(),
        *instructions_rows(),
        *tls_rows(),
        ("allocations per flush that posts, HTTP/1.1",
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
