#!/usr/bin/env bash
# Idle cost of run mode with the defaults: CPU time used over a window, and
# resident memory early and late in it (it must not grow).
#   bench/idle.sh [agent-binary] [seconds] [more arguments for the binary]
#
# With -deployment, the default deployment beside its floor, in the same
# window:
#   bench/idle.sh -deployment [build-dir] [seconds]   (600: two inventories)
# the agent with the defaults but a backend (a credential and api.base_url):
# a local TLS backend answering 200, so that its one post is the inventory
# every 300 s, each on a new connection (the idle one is closed after 90 s),
# with the host's default trust (neither SSL_CERT_FILE nor SSL_CERT_DIR;
# the system's bundle with the run's CA appended, bind-mounted over the
# bundle in a private mount namespace: root, or the run is skipped with a
# message). The floor is peer_curl_floor waking up every 5 s and posting
# the agent's own request at its start and every 300 s through libcurl,
# with no CA directory so that libcurl keeps its CA store. The window starts 10 s after both
# started and is a whole number of inventory periods, so it holds as many
# posts of each (seconds / 300).
set -euo pipefail
here=$(dirname "$0")
deployment=false
if [ "${1:-}" = -deployment ]; then
  deployment=true
  shift
  . "$here/lib.sh"
  in_private_mounts "$0" -deployment "$@" || {
    echo "idle_deployment skipped"
    exit 0
  }
  bin_dir=${1:-build-bench}
  secs=${2:-600}
  [ "$secs" -ge 300 ] && [ $((secs % 300)) = 0 ] || {
    echo "-deployment: a window of whole inventory periods (300 s)" >&2
    exit 2
  }
else
  bin=${1:-build/agent}
  secs=${2:-60}
  shift 2 || shift $#
  [ "$secs" -ge 20 ] || { echo "need at least 20 seconds" >&2; exit 2; }
fi
tmp=$(mktemp -d)
pids=()
server_pid=
trap 'for p in "${pids[@]}" $server_pid; do kill "$p" 2>/dev/null || true; done; rm -rf "$tmp"' EXIT

# Nanoseconds on CPU, summed over every thread (schedstat is exact; the
# tick counters of /proc/PID/stat are too coarse for a few milliseconds).
cpu_ns() { cat /proc/"$1"/task/*/schedstat | awk '{s += $1} END {printf "%d", s}'; }
# Times it was put on a CPU: its wake-ups.
runs() { cat /proc/"$1"/task/*/schedstat | awk '{s += $3} END {printf "%d", s}'; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

# measure SECONDS PID...: the window over every PID at once; leaves
# "cpu_ns wake-ups rss-early rss-late hwm" for each in $tmp/measure.PID.
measure() {
  local s=$1 p
  shift
  declare -A start_ns start_runs early
  for p in "$@"; do start_ns[$p]=$(cpu_ns "$p") start_runs[$p]=$(runs "$p"); done
  sleep 10
  for p in "$@"; do early[$p]=$(rss_kib "$p"); done
  sleep $((s - 20))
  for p in "$@"; do rss_kib "$p" >"$tmp/late.$p"; done
  sleep 10
  for p in "$@"; do
    echo "$(($(cpu_ns "$p") - start_ns[$p])) $(($(runs "$p") - start_runs[$p])) ${early[$p]}" \
      "$(cat "$tmp/late.$p") $(awk '/^VmHWM/ {print $2}' "/proc/$p/status")" >"$tmp/measure.$p"
  done
}

# The lines of one process's window.
report() {
  local ns wakes early late hwm
  read -r ns wakes early late hwm <"$tmp/measure.$1"
  local cpu_us=$((ns / 1000))
  local per_min_us=$((cpu_us * 60 / secs))
  echo "idle window:        ${secs} s"
  printf 'cpu used:           %d.%03d ms (%d.%03d ms a minute)\n' \
    $((cpu_us / 1000)) $((cpu_us % 1000)) $((per_min_us / 1000)) $((per_min_us % 1000))
  echo "wake-ups:           $wakes ($((ns / (wakes > 0 ? wakes : 1) / 1000)) us each)"
  echo "VmRSS at 10 s:      ${early} KiB"
  echo "VmRSS 10 s before end: ${late} KiB"
  echo "VmHWM:              ${hwm} KiB"
}

if ! $deployment; then
  # The agent gets a credential path that does not exist: no backend.
  args=("$@")
  [ ${#args[@]} -gt 0 ] || args=(-cred "$tmp/none.cred")
  "$bin" "${args[@]}" >"$tmp/out" 2>&1 &
  pid=$!
  pids+=("$pid")
  sleep 1 # let start-up finish; it is not idle time
  measure "$secs" "$pid"
  kill -TERM "$pid"
  wait "$pid" || true
  report "$pid"
  exit 0
fi

make_certs
trust_run_ca_by_default
token=tok_benchmark_not_a_secret
echo "{\"agent_id\": \"agt_3f9c2a71e4b84d0c\", \"token\": \"$token\"}" >"$tmp/agent.cred"
lifetime=$((secs + 120))
# One backend each: the agent's keeps its first request for the floor. Each
# server's output goes to a file of its own (renamed: the server writes on).
# shellcheck disable=SC2046 # a list of words; the certificates are in $tmp
start_server -status 200 -seconds "$lifetime" $(transport_args tls) -dump "$tmp/request"
agent_server=$server_pid
pids+=("$agent_server")
mv "$tmp/server.out" "$tmp/server-agent.out"
cat >"$tmp/agent.json" <<JSON
{"api": {"base_url": "https://127.0.0.1:$server_port"}}
JSON
env -u SSL_CERT_FILE -u SSL_CERT_DIR "$bin_dir/agent" -config "$tmp/agent.json" \
  -cred "$tmp/agent.cred" >"$tmp/agent.out" 2>&1 &
agent=$!
pids+=("$agent")
for _ in $(seq 120); do
  [ -s "$tmp/request" ] && break
  sleep 0.25
done
[ -s "$tmp/request" ] || { echo "the agent posted nothing" >&2; exit 1; }
target=$(head -n 1 "$tmp/request" | cut -d ' ' -f 2)
# shellcheck disable=SC2046 # as above
start_server -status 200 -seconds "$lifetime" $(transport_args tls)
floor_server=$server_pid
pids+=("$floor_server")
mv "$tmp/server.out" "$tmp/server-floor.out"
env -u SSL_CERT_FILE -u SSL_CERT_DIR "$bin_dir/bench/peer_curl_floor" -nocapath -every 300 \
  -tick 5 -at-start "https://127.0.0.1:$server_port$target" "$tmp/request" 1000 >"$tmp/floor.out" 2>&1 &
floor=$!
pids+=("$floor")
sleep 10 # start-up and the agent's first inventory are not idle time
measure "$secs" "$agent" "$floor"
kill -TERM "$agent" "$floor" "$agent_server" "$floor_server"
wait "$agent" "$floor" "$agent_server" "$floor_server" || true
pids=()
# The counts of a server's whole run (the agent's first inventory at start
# included).
counts() {
  local line
  line=$(grep '^connections' "$tmp/server-$1.out") || { echo "no counts from the $1's server"; return; }
  echo "requests $(field "$line" requests) connections $(field "$line" connections)"
}
echo "idle_deployment bundle_certs $bundle_certs window_posts $((secs / 300))" \
  "agent_cpu_ns $(cut -d ' ' -f 1 "$tmp/measure.$agent")" \
  "floor_cpu_ns $(cut -d ' ' -f 1 "$tmp/measure.$floor")"
echo "== the agent, default deployment; its backend's whole run: $(counts agent)"
report "$agent"
echo "== the floor, libcurl waking every 5 s and posting every 300 s; its backend's whole run: $(counts floor)"
report "$floor"
