#!/usr/bin/env bash
# Runs every benchmark against a Release build, keeps the raw outputs in
# <build-dir>/bench-results/ and prints the figures table (bench/report.py).
#   bench/run.sh [build-dir]
# BENCH_SHORT=1 makes the memory run 30 s instead of 600 s (and the long
# window of the instruction count 60 s instead of 90 s); BENCH_SECONDS sets
# the memory run's outright. BENCH_FLEET=1 also runs bench/fleet.sh (200 agents,
# 400 s), whose figures and plot stay beside the others.
set -euo pipefail
bin_dir=${1:-build-bench}
here=$(dirname "$0")
results="$bin_dir/bench-results"
mkdir -p "$results"

gbench() {
  "$bin_dir/bench/$1" --benchmark_repetitions=7 --benchmark_report_aggregates_only=true \
    --benchmark_format=json --benchmark_out_format=json --benchmark_out="$results/$1.json" \
    >/dev/null
}

echo "encode and ring (Google Benchmark)..." >&2
gbench bench_encode
gbench bench_ring
echo "posting..." >&2
bash "$here/post.sh" "$bin_dir" >"$results/post.txt"
echo "instructions and allocations a post, the whole process under valgrind, beside the floor..." >&2
windows=(30 90)
[ "${BENCH_SHORT:-0}" = 1 ] && windows=(30 60)
INSTR_KEEP="$results" bash "$here/instructions.sh" "$bin_dir" "${windows[@]}" \
  >"$results/instructions.txt"
echo "the first TLS context, SSL_CERT_DIR set and unset..." >&2
bash "$here/tls.sh" "$bin_dir" >"$results/tls.txt"
echo "agent -once (hyperfine)..." >&2
bash "$here/once.sh" "$bin_dir" 2>/dev/null >"$results/once.txt"
echo "idle CPU (60 s, the agent and the C timerfd loop, small and agent-sized, side by side)..." >&2
bash "$here/idle.sh" "$bin_dir/agent" 60 >"$results/idle.txt" &
idle_agent=$!
bash "$here/idle.sh" "$bin_dir/bench/peer_idle_timerfd" 60 9 >"$results/idle_peer_sized.txt" &
idle_sized=$!
bash "$here/idle.sh" "$bin_dir/bench/peer_idle_timerfd" 60 >"$results/idle_peer.txt"
wait "$idle_agent" "$idle_sized"
echo "memory while posting every second, plain, TLS and HTTP/2..." >&2
bash "$here/memory.sh" "$bin_dir" >"$results/memory.txt"
if [ "${BENCH_FLEET:-0}" = 1 ]; then
  echo "a fleet of agents against one backend (about 7 minutes)..." >&2
  bash "$here/fleet.sh" "$bin_dir" >/dev/null
fi
python3 "$here/report.py" "$results"
