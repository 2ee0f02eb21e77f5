#!/usr/bin/env bash
# Resident memory of run mode while it posts every second, beside a C
# program that only initialises libcurl, in the same run.
#
# The agent posts to a local backend that answers 503, with a one-second
# flush period: each failed post puts the batch back, so the same batch is
# posted again every second over the one connection (with 200 answers
# there would be one post per inventory period, 300 s).
#   bench/memory.sh [build-dir]     BENCH_SECONDS (default 300), BENCH_SHORT=1 for 30
set -euo pipefail
bin_dir=${1:-build-bench}
secs=${BENCH_SECONDS:-300}
[ "${BENCH_SHORT:-0}" = 1 ] && secs=30
[ "$secs" -ge 20 ] || { echo "need at least 20 seconds" >&2; exit 2; }
tmp=$(mktemp -d)
server_pid=
agent_pid=
trap 'for p in $agent_pid $server_pid; do kill "$p" 2>/dev/null || true; done; rm -rf "$tmp"' EXIT
. "$(dirname "$0")/lib.sh"

start_server -status 503 -seconds $((secs + 60))
cat >"$tmp/agent.json" <<JSON
{"api": {"base_url": "http://127.0.0.1:$server_port"},
 "host": {"instance_id": "i-0a1b2c3d4e5f67890",
          "labels": {"env": "production", "region": "eu-west-1", "role": "web", "team": "platform"}},
 "pipeline": {"batch_flush_sec": 1}}
JSON
echo '{"agent_id": "agt_3f9c2a71e4b84d0c", "token": "tok_benchmark_not_a_secret"}' >"$tmp/agent.cred"

"$bin_dir/agent" -config "$tmp/agent.json" -cred "$tmp/agent.cred" >"$tmp/agent.out" 2>&1 &
agent_pid=$!
sleep 10
early_rss=$(status_kib "$agent_pid" VmRSS)
early_anon=$(status_kib "$agent_pid" RssAnon)
early_hwm=$(status_kib "$agent_pid" VmHWM)
sleep $((secs - 10))
late_rss=$(status_kib "$agent_pid" VmRSS)
late_anon=$(status_kib "$agent_pid" RssAnon)
late_hwm=$(status_kib "$agent_pid" VmHWM)
kill -TERM "$agent_pid"
wait "$agent_pid" || true
agent_pid=
stop_server
conns=$(field "$server_counts" connections)
posts=$(grep -c '"msg":"emit batch"' "$tmp/agent.out" || true)

peer=$("$bin_dir/bench/peer_curl_init" -status)
peer_hwm=$(awk '$1 == "VmHWM:" {print $2}' <<<"$peer")
peer_anon=$(awk '$1 == "RssAnon:" {print $2}' <<<"$peer")

echo "memory_window_seconds $secs posts $posts connections $conns"
echo "memory_at_10s VmRSS $early_rss VmHWM $early_hwm RssAnon $early_anon"
echo "memory_at_end VmRSS $late_rss VmHWM $late_hwm RssAnon $late_anon"
echo "memory_peer_curl_init VmHWM $peer_hwm RssAnon $peer_anon"
echo "memory_hwm_over_peer_kib $((late_hwm - peer_hwm))"
