#!/usr/bin/env bash
# Wall time of `agent -once` with the defaults, beside a C program that
# does what that run does (peer_print_once: host name, clock, three lines on
# standard output; linked with libcurl but, like the agent without a
# backend, never initialising it), measured by hyperfine in one run.
#   bench/once.sh [build-dir] [runs]
set -euo pipefail
bin_dir=${1:-build-bench}
runs=${2:-300}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

hyperfine -N --style none --warmup 20 --runs "$runs" --export-json "$tmp/once.json" \
  "$bin_dir/agent -once" "$bin_dir/bench/peer_print_once" >/dev/null
python3 - "$tmp/once.json" <<'PY'
import json, sys
ours, peer = json.load(open(sys.argv[1]))["results"]
for name, r in (("once_agent", ours), ("once_peer_print_once", peer)):
    print(f"{name} mean_ms {r['mean'] * 1e3:.2f} median_ms {r['median'] * 1e3:.2f} "
          f"stddev_ms {r['stddev'] * 1e3:.2f} runs {len(r['times'])}")
print(f"once_ratio_median {ours['median'] / peer['median']:.2f} "
      f"mean {ours['mean'] / peer['mean']:.2f}")
PY
