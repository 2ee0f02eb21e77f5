#!/usr/bin/env bash
# Instructions and allocations a post of run mode, the whole process, beside
# the floor: libcurl alone making the same request once a second
# (peer_curl_floor).
#
# The agent posts once a second (pipeline.batch_flush_sec 1) to a local
# backend of its own answering 503, so the batch goes back into the ring and
# is posted again at every flush. Its request (header lines and body) is
# first taken from a run without valgrind (bench_server -dump) and handed to
# the floor, which must send the same bytes: the script checks that it does.
#
# Each poster runs twice under callgrind (instructions, every thread) and
# twice under memcheck (its count of heap allocations): a short and a long
# window, the agent stopped (SIGTERM) once it has logged that many failed
# posts and the floor ending after as many. A figure a post is the difference
# of the two runs over the difference of their posts (counted by the
# backend), so start-up and shut-down, however long they take under
# valgrind, drop out. Valgrind's counts hardly depend on the machine's load,
# so the runs of a tool go at once. The backend also counts the connections
# of each run, which are given beside the figures: windows longer than a
# connection's life (30 and 270 posts, say) hold the reconnects in the figure.
#
#   bench/instructions.sh [build-dir] [short-posts long-posts]   (20 50; reconnect: 5 15)
#
# INSTR_MODE=keep (the default): over plain HTTP/1.1 and HTTP/1.1 over TLS,
# the connection kept by both as long as each keeps it; the agent trusts the
# run's CA through SSL_CERT_FILE, the floor through CURLOPT_CAINFO.
#
# INSTR_MODE=reconnect: every post on a new TLS connection (the backend says
# "Connection: close" in each answer, and offers TLS 1.3 session tickets;
# the agent flushes every 5 s, see flush_sec),
# with the host's default trust: the system's bundle with the run's CA
# appended, bind-mounted over the bundle in a private mount namespace (root;
# the mode is skipped with a message without it), and neither SSL_CERT_FILE
# nor SSL_CERT_DIR set. Two floors: the floor with no CA directory
# (CURLOPT_CAPATH NULL), so that libcurl keeps its CA store across
# connections ("floor"), and the floor left at Debian's defaults, which set
# a CA directory ("floor_defaults"). Callgrind only, unless INSTR_TOOLS says
# otherwise: under memcheck the whole bundle parsed at every connection can
# outlast the agent's handshake limit.
#
# INSTR_FLOOR=multi has the floor drive its own multi handle, as the agent
# does, instead of curl_easy_perform's (peer_curl_floor -multi): the figure
# of the agent against that one leaves out what the multi handle itself
# costs inside libcurl. INSTR_TOOLS: the valgrind tools to run, of
# "callgrind memcheck".
#
# INSTR_KEEP=DIR keeps the callgrind files there, the agent's as
# callgrind.<transport>.<short|long> and each floor's as
# callgrind.<floor>-<transport>.<short|long>, with their posts, for
# bench/per_post.py.
set -euo pipefail
mode=${INSTR_MODE:-keep}
case $mode in
  keep) default_windows=(20 50) transports=(plain tls) peers=(agent floor) ;;
  reconnect) default_windows=(5 15) transports=(reconnect) peers=(agent floor floor_defaults) ;;
  *) echo "INSTR_MODE: keep or reconnect" >&2 && exit 2 ;;
esac
if [ "$mode" = reconnect ]; then
  . "$(dirname "$0")/lib.sh"
  in_private_mounts "$0" "$@" || {
    echo "instructions_skipped mode reconnect"
    exit 0
  }
fi
bin_dir=${1:-build-bench}
short=${2:-${default_windows[0]}}
long=${3:-${default_windows[1]}}
[ "$short" -ge 3 ] && [ "$long" -ge $((short + 10)) ] || {
  echo "windows: at least 3 posts, the long one at least 10 more" >&2
  exit 2
}
floor_args=()
case ${INSTR_FLOOR:-easy} in
  easy) ;;
  multi) floor_args=(-multi) ;;
  *) echo "INSTR_FLOOR: easy or multi" >&2 && exit 2 ;;
esac
read -r -a tools <<<"${INSTR_TOOLS:-callgrind memcheck}"
[ "$mode" = reconnect ] && [ -z "${INSTR_TOOLS:-}" ] && tools=(callgrind)
base=$(mktemp -d)
tmp=$base
trap '[ -n "${INSTR_DEBUG:-}" ] || rm -rf "$base"' EXIT
. "$(dirname "$0")/lib.sh"
make_certs
token=tok_benchmark_not_a_secret
echo "{\"agent_id\": \"agt_3f9c2a71e4b84d0c\", \"token\": \"$token\"}" >"$base/agent.cred"
bundle_certs=-
# A new connection a post takes seconds under valgrind today, longer than a
# second's flush period: the agent is given 5 s, so that it is idle when it
# is stopped and no post is cut short (each post is one wake-up of the agent
# either way).
flush_sec=1
if [ "$mode" = reconnect ]; then
  trust_run_ca_by_default
  flush_sec=5
fi

# The agent with its environment, in the background; sets agent_pid. Kept
# connections trust the run's CA through SSL_CERT_FILE; a new connection a
# post takes the host's defaults.
start_agent() {
  : >"$tmp/agent.out"
  local trust=(SSL_CERT_FILE="$base/ca.pem")
  [ "$mode" = reconnect ] && trust=(-u SSL_CERT_FILE)
  env -u SSL_CERT_DIR "${trust[@]}" "$@" "$bin_dir/agent" \
    -config "$tmp/agent.json" -cred "$base/agent.cred" >"$tmp/agent.out" 2>&1 &
  agent_pid=$!
}

# Stops the agent once `test` holds (or it ended, or after `seconds`);
# fails if it did not hold.
stop_agent_when() {
  local seconds=$1 test=$2 i ok=1
  for ((i = 0; i < seconds * 4; i++)); do
    if eval "$test"; then
      ok=0
      break
    fi
    kill -0 "$agent_pid" 2>/dev/null || break
    sleep 0.25
  done
  kill -TERM "$agent_pid" 2>/dev/null || true
  wait "$agent_pid" || true
  return $ok
}

# The agent's request, as a backend received it.
tmp=$base/capture
mkdir -p "$tmp"
start_server -status 503 -seconds 120 -dump "$tmp/request"
agent_config "$tmp/agent.json" "http://127.0.0.1:$server_port"
start_agent
stop_agent_when 60 '[ -s "$tmp/request" ]' || { echo "the agent posted nothing" >&2; exit 1; }
stop_server
cp "$tmp/request" "$base/request"
target=$(head -n 1 "$base/request" | cut -d ' ' -f 2)

# The floor's trust: on a kept connection the run's CA through
# CURLOPT_CAINFO (floor_ca); on a new connection a post the default bundle,
# with no CA directory (floor_options -nocapath) or, floor_defaults, with no
# CA option at all.
floor_options() { [ "$1-$mode" = floor-reconnect ] && echo -nocapath || true; }
floor_ca() { [ "$mode-$2" = keep-tls ] && echo "$base/ca.pem" || true; }

# One run: run_once TOOL WHO TRANSPORT POSTS, in a directory of its own;
# leaves "total posts connections" in result.
run_once() {
  local tool=$1 who=$2 t=$3 n=$4
  # Bounds for a machine so busy that start-up takes minutes; a post on a
  # new connection takes seconds under valgrind.
  local most=$((n * 3 + 300))
  [ "$mode" = reconnect ] && most=$((n * 20 + 300))
  tmp=$base/$tool-$who-$t-$n
  mkdir -p "$tmp"
  local dump=()
  [ "$who-$t-$n" = "floor-${transports[0]}-$short" ] && dump=(-dump "$tmp/request")
  # shellcheck disable=SC2046 # a list of words; the certificates are in $base
  start_server -status 503 -seconds $((most + 60)) $(tmp=$base transport_args "$t") "${dump[@]}"
  local url
  url="$(scheme_of "$t")://127.0.0.1:$server_port"
  local vg=(valgrind "--tool=$tool" "--log-file=$tmp/valgrind.log")
  [ "$tool" = callgrind ] && vg+=("--callgrind-out-file=$tmp/callgrind.out")
  [ "$tool" = memcheck ] && vg+=(--leak-check=no)
  if [ "$who" = agent ]; then
    agent_config "$tmp/agent.json" "$url" "$flush_sec"
    start_agent "${vg[@]}"
    stop_agent_when "$most" "[ \$(grep -c '\"emit batch\"' \"\$tmp/agent.out\") -ge $n ]" || {
      echo "$tool agent $t: fewer than $n posts in $most s" >&2
      stop_server
      return 1
    }
  else
    local options ca
    read -r -a options <<<"$(floor_options "$who")"
    read -r -a ca <<<"$(floor_ca "$who" "$t")"
    env -u SSL_CERT_FILE -u SSL_CERT_DIR timeout "$most" "${vg[@]}" "$bin_dir/bench/peer_curl_floor" \
      "${floor_args[@]}" "${options[@]}" "$url$target" "$base/request" "$n" "${ca[@]}"
  fi
  stop_server
  local total
  if [ "$tool" = callgrind ]; then
    total=$(awk '/^totals:/ {print $2}' "$tmp/callgrind.out")
  else
    total=$(sed -n 's/.*total heap usage: \([0-9,]*\) allocs.*/\1/p' "$tmp/valgrind.log" | tr -d ,)
  fi
  [ -n "$total" ] || { echo "no count from $tool for $who $t $n posts" >&2; return 1; }
  echo "$total $(field "$server_counts" requests) $(field "$server_counts" connections)" \
    >"$tmp/result"
}

# One tool at a time, so that fewer processes start under valgrind at once.
started=$(date +%s)
for tool in "${tools[@]}"; do
  runs=()
  for who in "${peers[@]}"; do
    for t in "${transports[@]}"; do
      for n in "$short" "$long"; do
        run_once "$tool" "$who" "$t" "$n" &
        runs+=("$!")
      done
    done
  done
  failed=0
  for p in "${runs[@]}"; do wait "$p" || failed=1; done
  [ "$failed" = 0 ] || exit 1
done

# The floor must have sent the agent's request: the same lines but Host.
sent=$base/${tools[0]}-floor-${transports[0]}-$short/request
if ! diff <(sed 1,2d "$base/request") <(sed 1,2d "$sent") >"$base/request.diff"; then
  echo "the floor's request differs from the agent's:" >&2
  cat "$base/request.diff" >&2
  exit 1
fi

. /etc/os-release
echo "instructions_system ${ID}_$VERSION_ID libcurl $(pkg-config --modversion libcurl)" \
  "windows ${short}_${long} floor ${INSTR_FLOOR:-easy} mode $mode bundle_certs $bundle_certs" \
  "seconds $(($(date +%s) - started))"
for t in "${transports[@]}"; do
  for who in "${peers[@]}"; do
    for tool in "${tools[@]}"; do
      read -r n_short p_short c_short <"$base/$tool-$who-$t-$short/result"
      read -r n_long p_long c_long <"$base/$tool-$who-$t-$long/result"
      name=instructions
      [ "$tool" = memcheck ] && name=allocations
      awk -v n="${name}_${t}_$who" -v a="$n_short" -v b="$n_long" -v pa="$p_short" -v pb="$p_long" \
        -v ca="$c_short" -v cb="$c_long" \
        'BEGIN { printf "%s per_post %.1f short %.0f short_posts %d short_connections %d " \
                        "long %.0f long_posts %d long_connections %d\n",
                 n, (b - a) / (pb - pa), a, pa, ca, b, pb, cb }'
    done
  done
done
if [ -n "${INSTR_KEEP:-}" ] && [ "${tools[0]}" = callgrind ]; then
  mkdir -p "$INSTR_KEEP"
  for t in "${transports[@]}"; do
    for w in short long; do
      n=$short
      [ "$w" = long ] && n=$long
      cp "$base/callgrind-agent-$t-$n/callgrind.out" "$INSTR_KEEP/callgrind.$t.$w"
      cp "$base/callgrind-agent-$t-$n/result" "$INSTR_KEEP/callgrind.$t.$w.posts"
      for who in "${peers[@]:1}"; do
        cp "$base/callgrind-$who-$t-$n/callgrind.out" "$INSTR_KEEP/callgrind.$who-$t.$w"
        cp "$base/callgrind-$who-$t-$n/result" "$INSTR_KEEP/callgrind.$who-$t.$w.posts"
      done
    done
  done
fi
