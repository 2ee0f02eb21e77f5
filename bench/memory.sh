#!/usr/bin/env bash
# Resident memory of run mode while it posts every second, beside a C
# program that posts the same body every second through libcurl, in the
# same window, over plain HTTP/1.1, HTTP/1.1 over TLS and HTTP/2 over TLS.
#
# Each poster has its own local backend, answering 503: the agent's failed
# post puts the batch back, so with a one-second flush period the same
# batch is posted again every second over the one connection (with 200
# answers there would be one post per inventory period, 300 s). The peer
# (peer_curl_post -every-ms 1000) posts the agent's body with the agent's
# headers once a second over one handle set up once.
#
# Over TLS twice: the agent with SSL_CERT_DIR=/etc/ssl/certs (as this
# machine sets it for every process; tls, h2) and with it unset (tlsnodir).
#
# VmRSS, VmHWM and RssAnon of all eight processes from /proc/PID/status every
# 10 s (kept as memory_series lines); the figures are those at 10 s, at the
# end, and the largest RssAnon after the first minute.
#   bench/memory.sh [build-dir]     BENCH_SECONDS (default 600), BENCH_SHORT=1 for 30
set -euo pipefail
bin_dir=${1:-build-bench}
secs=${BENCH_SECONDS:-600}
[ "${BENCH_SHORT:-0}" = 1 ] && secs=30
[ "$secs" -ge 20 ] || { echo "need at least 20 seconds" >&2; exit 2; }
tmp=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$tmp"' EXIT
. "$(dirname "$0")/lib.sh"
make_certs
token=tok_benchmark_not_a_secret
"$bin_dir/bench/bench_post" body "$tmp/body.json"
echo "{\"agent_id\": \"agt_3f9c2a71e4b84d0c\", \"token\": \"$token\"}" >"$tmp/agent.cred"

transports=(plain tls h2 tlsnodir)
declare -A poster server out port
for t in "${transports[@]}"; do
  for who in agent peer; do
    "$bin_dir/bench/bench_server" -status 503 -seconds $((secs + 60)) $(transport_args "$t") \
      >"$tmp/server-$t-$who.out" &
    server[$t-$who]=$!
    pids+=("$!")
  done
done
for key in "${!server[@]}"; do
  for _ in $(seq 50); do
    port[$key]=$(awk '/^port/ {print $2}' "$tmp/server-$key.out")
    [ -n "${port[$key]}" ] && break
    sleep 0.1
  done
  [ -n "${port[$key]}" ] || { echo "bench_server did not start" >&2; exit 1; }
done

for t in "${transports[@]}"; do
  agent_config "$tmp/agent-$t.json" "$(scheme_of "$t")://127.0.0.1:${port[$t-agent]}"
  dir_env=(SSL_CERT_DIR=/etc/ssl/certs)
  [ "$t" = tlsnodir ] && dir_env=(-u SSL_CERT_DIR)
  env "${dir_env[@]}" SSL_CERT_FILE="$tmp/ca.pem" "$bin_dir/agent" -config "$tmp/agent-$t.json" \
    -cred "$tmp/agent.cred" >"$tmp/agent-$t.out" 2>&1 &
  poster[$t-agent]=$!
  pids+=("$!")
  "$bin_dir/bench/peer_curl_post" -cafile "$tmp/ca.pem" -every-ms 1000 \
    "$(scheme_of "$t")://127.0.0.1:${port[$t-peer]}/v1/agent/events" "$tmp/body.json" \
    $((secs * 2)) "$token" >"$tmp/peer-$t.out" &
  poster[$t-peer]=$!
  pids+=("$!")
done

sample() {
  for key in "${!poster[@]}"; do
    local p=${poster[$key]}
    echo "memory_series $key second $1 VmRSS $(status_kib "$p" VmRSS)" \
      "VmHWM $(status_kib "$p" VmHWM) RssAnon $(status_kib "$p" RssAnon)"
  done
}
# On the clock of the start, so that sampling does not stretch the window.
t0=$(date +%s)
for ((s = 10; s <= secs; s += 10)); do
  wait_s=$((t0 + s - $(date +%s)))
  [ "$wait_s" -le 0 ] || sleep "$wait_s"
  sample "$s" >>"$tmp/series"
done

for key in "${!poster[@]}"; do kill -TERM "${poster[$key]}" 2>/dev/null || true; done
for key in "${!poster[@]}"; do wait "${poster[$key]}" || true; done
for key in "${!server[@]}"; do kill -TERM "${server[$key]}" 2>/dev/null || true; done
for key in "${!server[@]}"; do wait "${server[$key]}" || true; done
pids=()

echo "memory_window_seconds $secs"
for t in "${transports[@]}"; do
  for who in agent peer; do
    key=$t-$who
    counts=$(grep '^connections' "$tmp/server-$key.out") || {
      echo "bench_server for $key printed no counts" >&2
      exit 1
    }
    awk -v k="$key" -v end="$secs" -v c="$(field "$counts" connections)" \
      -v r="$(field "$counts" requests)" -v h="$(field "$counts" h2)" '
      $2 == k && $4 == 10 { rss10 = $6; hwm10 = $8; anon10 = $10 }
      $2 == k && $4 == end { rss = $6; hwm = $8; anon = $10 }
      $2 == k && ($4 > 60 || end <= 60) && $10 > maxanon { maxanon = $10 }
      END {
        printf "memory_%s requests %d connections %d h2_connections %d at_10s_VmRSS %d " \
          "at_10s_VmHWM %d at_10s_RssAnon %d VmRSS %d VmHWM %d RssAnon %d max_RssAnon_after_60s %d\n",
          k, r, c, h, rss10, hwm10, anon10, rss, hwm, anon, maxanon
      }' "$tmp/series" | tr - _
  done
done
cat "$tmp/series"
