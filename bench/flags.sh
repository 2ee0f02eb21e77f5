#!/usr/bin/env bash
# Two builds of the same source with different flags, side by side: the
# in-process benchmarks (batch encoding, the ring) and posting over plain
# HTTP/1.1, the two builds taking turns so that the machine's load falls on
# both alike. For each figure: the median of each build over the turns and
# the ratio of the second build to the first (above 1: the second is slower).
#   bench/flags.sh BUILD-A BUILD-B [turns]
# make bench-flags makes build-bench-release (Release: -O3 -DNDEBUG after
# the flags of dpkg-buildflags) and build-bench-none (None: those flags
# alone, as the package is built) and runs this on them.
set -euo pipefail
a=${1:?usage: bench/flags.sh BUILD-A BUILD-B [turns]}
b=${2:?usage: bench/flags.sh BUILD-A BUILD-B [turns]}
turns=${3:-3}
tmp=$(mktemp -d)
server_pid=
trap 'if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi; rm -rf "$tmp"' EXIT
bin_dir=$a # the backend of every post: the first build's bench_server
. "$(dirname "$0")/lib.sh"

# The median of Google Benchmark's repetitions, in ns, one "name value" a line.
gbench() {
  "$1/bench/$2" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_format=json 2>/dev/null | python3 -c '
import json, sys
for b in json.load(sys.stdin)["benchmarks"]:
    if b.get("aggregate_name") == "median":
        print(b["run_name"], b["real_time"])'
}

for turn in $(seq "$turns"); do
  for build in "$a" "$b"; do
    side=$([ "$build" = "$a" ] && echo a || echo b)
    { gbench "$build" bench_encode; gbench "$build" bench_ring; } |
      sed "s/^/$side /" >>"$tmp/figures"
    start_server -seconds 300
    run=$("$build/bench/bench_post" send "http://127.0.0.1:$server_port" 3000)
    stop_server
    echo "$side post_plain_cpu_us $(field "$run" cpu_us_per_post)" >>"$tmp/figures"
  done
  echo "turn $turn of $turns done, load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
done

python3 - "$tmp/figures" "$a" "$b" <<'EOF'
import statistics, sys
figures = {}
for line in open(sys.argv[1]):
    side, name, value = line.split()
    figures.setdefault(name, {"a": [], "b": []})[side].append(float(value))
print("%-40s %12s %12s %7s" % ("figure (ns; µs for posts)", sys.argv[2], sys.argv[3], "b/a"))
for name, v in figures.items():
    ma, mb = statistics.median(v["a"]), statistics.median(v["b"])
    print("%-40s %12.1f %12.1f %6.2fx" % (name, ma, mb, mb / ma))
EOF
