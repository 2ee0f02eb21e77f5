#!/usr/bin/env bash
# Posting throughput: batches of 50 events a second to a local backend
# answering 200, over one connection, for three posters in one run:
#   ours    the real events client (bench_post send)
#   libcurl a minimal C loop over one libcurl handle (peer_curl_post)
#   spawn   the curl command run once per batch
# Each poster gets its own server, which counts the connections it saw
# (shown per run of a poster).
# Then the allocations of one whole flush that posts.
#   bench/post.sh [build-dir] [batches]
set -euo pipefail
bin_dir=${1:-build-bench}
rounds=${2:-5000}
spawn_rounds=$((rounds / 25 > 20 ? rounds / 25 : 20))
tmp=$(mktemp -d)
server_pid=
trap 'if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi; rm -rf "$tmp"' EXIT
. "$(dirname "$0")/lib.sh"
token=tok_benchmark_not_a_secret

"$bin_dir/bench/bench_post" body "$tmp/body.json"

# The two in-process posters take turns, three rounds each, so a burst of
# load on the machine hits both alike; the median round of each counts.
ours_runs=() peer_runs=() ours_conns=0 peer_conns=0
for _ in 1 2 3; do
  start_server -seconds 300
  ours_runs+=("$("$bin_dir/bench/bench_post" send "http://127.0.0.1:$server_port" "$rounds")")
  stop_server
  ours_conns=$((ours_conns + $(field "$server_counts" connections)))
  start_server -seconds 300
  peer_runs+=("$("$bin_dir/bench/peer_curl_post" "http://127.0.0.1:$server_port/v1/agent/events" \
    "$tmp/body.json" "$rounds" "$token")")
  stop_server
  peer_conns=$((peer_conns + $(field "$server_counts" connections)))
done
# The run whose rate is the median of the three.
median_run() { for r in "$@"; do echo "$(field "$r" per_second) $r"; done | sort -n | sed -n 2p | cut -d' ' -f2-; }
ours=$(median_run "${ours_runs[@]}")
peer=$(median_run "${peer_runs[@]}")
ours_conns=$((ours_conns / 3)) peer_conns=$((peer_conns / 3))

start_server -seconds 300
url="http://127.0.0.1:$server_port/v1/agent/events"
start_ns=$(date +%s%N)
for _ in $(seq "$spawn_rounds"); do
  curl -sS -o /dev/null -X POST --data-binary "@$tmp/body.json" \
    -H 'Content-Type: application/json' -H "Authorization: Bearer $token" "$url"
done
spawn_ns=$(($(date +%s%N) - start_ns))
stop_server
spawn_conns=$(field "$server_counts" connections)

start_server -seconds 300
flush=$("$bin_dir/bench/bench_post" flush "http://127.0.0.1:$server_port" 1000)
stop_server

ours_rate=$(field "$ours" per_second)
peer_rate=$(field "$peer" per_second)
spawn_rate=$(awk -v n="$spawn_rounds" -v ns="$spawn_ns" 'BEGIN {printf "%.1f", n / (ns / 1e9)}')
echo "post_ours_per_second $ours_rate connections $ours_conns batches $rounds"
echo "post_libcurl_per_second $peer_rate connections $peer_conns batches $rounds"
echo "post_spawn_per_second $spawn_rate connections $spawn_conns batches $spawn_rounds"
awk -v a="$ours_rate" -v b="$peer_rate" -v c="$spawn_rate" \
  'BEGIN {printf "post_ratio_libcurl %.2f\npost_ratio_spawn %.1f\n", a / b, a / c}'
echo "send_allocs $(field "$ours" new_allocs) new_bytes $(field "$ours" new_bytes)" \
  "curl $(field "$ours" curl_allocs) curl_bytes $(field "$ours" curl_bytes)"
echo "flush_allocs $(field "$flush" new_allocs) new_bytes $(field "$flush" new_bytes)" \
  "curl $(field "$flush" curl_allocs) curl_bytes $(field "$flush" curl_bytes)"
