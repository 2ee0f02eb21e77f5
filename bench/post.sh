#!/usr/bin/env bash
# Posting: batches of 50 events posted back to back to a local backend
# answering 200, over one connection, by
#   ours    the real events client (bench_post send)
#   libcurl a minimal C loop over one libcurl handle set up once
#           (peer_curl_post), with the agent's request headers
# over three transports: plain HTTP/1.1, HTTP/1.1 over TLS and HTTP/2 over
# TLS (a certificate made for the run, trusted through SSL_CERT_FILE by the
# agent and -cafile by the peer). For each: batches a second and CPU time
# (user + system, every thread) per post of each poster.
# Then the curl command run once per batch (plain only), and the
# allocations of one whole flush that posts.
# Each poster gets its own server, which counts the connections it saw.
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
make_certs
export SSL_CERT_FILE=$tmp/ca.pem

"$bin_dir/bench/bench_post" body "$tmp/body.json"

# The run whose rate is the median of the three.
median_run() { for r in "$@"; do echo "$(field "$r" per_second) $r"; done | sort -n | sed -n 2p | cut -d' ' -f2-; }

# The two in-process posters take turns, three rounds each, so a burst of
# load on the machine hits both alike; the median round of each counts.
for transport in plain tls h2; do
  scheme=$(scheme_of $transport)
  ours_runs=() peer_runs=() ours_conns=0 peer_conns=0 ours_h2=0 peer_h2=0
  for _ in 1 2 3; do
    start_server -seconds 300 $(transport_args $transport)
    ours_runs+=("$("$bin_dir/bench/bench_post" send "$scheme://127.0.0.1:$server_port" "$rounds")")
    stop_server
    ours_conns=$((ours_conns + $(field "$server_counts" connections)))
    ours_h2=$((ours_h2 + $(field "$server_counts" h2)))
    start_server -seconds 300 $(transport_args $transport)
    peer_runs+=("$("$bin_dir/bench/peer_curl_post" -cafile "$SSL_CERT_FILE" \
      "$scheme://127.0.0.1:$server_port/v1/agent/events" "$tmp/body.json" "$rounds" "$token")")
    stop_server
    peer_conns=$((peer_conns + $(field "$server_counts" connections)))
    peer_h2=$((peer_h2 + $(field "$server_counts" h2)))
  done
  ours=$(median_run "${ours_runs[@]}")
  peer=$(median_run "${peer_runs[@]}")
  echo "post_${transport}_ours_per_second $(field "$ours" per_second)" \
    "cpu_us_per_post $(field "$ours" cpu_us_per_post)" \
    "connections $((ours_conns / 3)) h2_connections $((ours_h2 / 3)) batches $rounds"
  echo "post_${transport}_libcurl_per_second $(field "$peer" per_second)" \
    "cpu_us_per_post $(field "$peer" cpu_us_per_post)" \
    "connections $((peer_conns / 3)) h2_connections $((peer_h2 / 3)) batches $rounds"
  if [ $transport = plain ]; then
    echo "send_allocs $(field "$ours" new_allocs) new_bytes $(field "$ours" new_bytes)" \
      "curl $(field "$ours" curl_allocs) curl_bytes $(field "$ours" curl_bytes)"
  fi
  for r in "${ours_runs[@]}"; do echo "# ${transport} ours: $r"; done
  for r in "${peer_runs[@]}"; do echo "# ${transport} libcurl: $r"; done
done

# System calls per post, every thread (strace -f -c), of each in-process
# poster over plain HTTP/1.1 and over TLS: the difference between a run of
# 2200 posts and one of 200, so start-up and the first connection drop out.
# strace slows both alike; no time is taken from these runs.
syscalls() {  # name of the total, then the command
  local out=$tmp/strace.$1
  shift
  strace -f -c -o "$out" "$@" >/dev/null
  awk '$4 ~ /^[0-9]+$/ && $NF ~ /^[a-z_0-9]+$/ {printf "%s %d ", $NF, $4}' "$out"
}
per_post() {  # two lines of "name count ..." for 2200 and 200 posts
  python3 -c '
import sys
big, small = (dict(zip(l.split()[::2], map(int, l.split()[1::2]))) for l in sys.argv[1:3])
per = {k: (big[k] - small.get(k, 0)) / 2000 for k in big}
print("per_post %.1f" % per.pop("total"), " ".join(
    "%s %.1f" % (k, v) for k, v in sorted(per.items(), key=lambda kv: -kv[1]) if v >= 0.05))
' "$1" "$2"
}
for transport in plain tls; do
  scheme=$(scheme_of $transport)
  start_server -seconds 300 $(transport_args $transport)
  url="$scheme://127.0.0.1:$server_port"
  big=$(syscalls ours "$bin_dir/bench/bench_post" send "$url" 2200)
  small=$(syscalls ours "$bin_dir/bench/bench_post" send "$url" 200)
  echo "syscalls_${transport}_ours $(per_post "$big" "$small")"
  big=$(syscalls peer "$bin_dir/bench/peer_curl_post" -cafile "$SSL_CERT_FILE" \
    "$url/v1/agent/events" "$tmp/body.json" 2200 "$token")
  small=$(syscalls peer "$bin_dir/bench/peer_curl_post" -cafile "$SSL_CERT_FILE" \
    "$url/v1/agent/events" "$tmp/body.json" 200 "$token")
  echo "syscalls_${transport}_libcurl $(per_post "$big" "$small")"
  stop_server
done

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
spawn_rate=$(awk -v n="$spawn_rounds" -v ns="$spawn_ns" 'BEGIN {printf "%.1f", n / (ns / 1e9)}')
echo "post_spawn_per_second $spawn_rate connections $spawn_conns batches $spawn_rounds"

start_server -seconds 300
flush=$("$bin_dir/bench/bench_post" flush "http://127.0.0.1:$server_port" 1000)
stop_server
echo "flush_allocs $(field "$flush" new_allocs) new_bytes $(field "$flush" new_bytes)" \
  "curl $(field "$flush" curl_allocs) curl_bytes $(field "$flush" curl_bytes)"
