#!/usr/bin/env bash
# Instructions and allocations a post of run mode, the whole process, beside
# the floor: libcurl alone making the same request once a second
# (peer_curl_floor), over plain HTTP/1.1 and HTTP/1.1 over TLS.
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
# so the runs of a tool go at once.
#
#   bench/instructions.sh [build-dir] [short-posts long-posts]   (20 50)
#
# INSTR_FLOOR=multi has the floor drive its own multi handle, as the agent
# does, instead of curl_easy_perform's (peer_curl_floor -multi): the figure
# of the agent against that one leaves out what the multi handle itself
# costs inside libcurl.
#
# INSTR_KEEP=DIR keeps the callgrind files there, the agent's as
# callgrind.<transport>.<short|long> and the floor's as
# callgrind.floor-<transport>.<short|long>, with their posts, for
# bench/per_post.py.
set -euo pipefail
bin_dir=${1:-build-bench}
short=${2:-20}
long=${3:-50}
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
base=$(mktemp -d)
tmp=$base
trap '[ -n "${INSTR_DEBUG:-}" ] || rm -rf "$base"' EXIT
. "$(dirname "$0")/lib.sh"
make_certs
token=tok_benchmark_not_a_secret
echo "{\"agent_id\": \"agt_3f9c2a71e4b84d0c\", \"token\": \"$token\"}" >"$base/agent.cred"

# The agent with its environment (the run's CA through SSL_CERT_FILE), in
# the background; sets agent_pid.
start_agent() {
  : >"$tmp/agent.out"
  env -u SSL_CERT_DIR SSL_CERT_FILE="$base/ca.pem" "$@" "$bin_dir/agent" \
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

# One run: run_once TOOL WHO TRANSPORT POSTS, in a directory of its own;
# leaves "total posts connections" in result.
run_once() {
  local tool=$1 who=$2 t=$3 n=$4
  # Bounds for a machine so busy that start-up takes minutes.
  local most=$((n * 3 + 300))
  tmp=$base/$tool-$who-$t-$n
  mkdir -p "$tmp"
  local dump=()
  [ "$who-$t-$n" = "floor-plain-$short" ] && dump=(-dump "$tmp/request")
  # shellcheck disable=SC2046 # a list of words; the certificates are in $base
  start_server -status 503 -seconds $((most + 60)) $(tmp=$base transport_args "$t") "${dump[@]}"
  local url
  url="$(scheme_of "$t")://127.0.0.1:$server_port"
  local vg=(valgrind "--tool=$tool" "--log-file=$tmp/valgrind.log")
  [ "$tool" = callgrind ] && vg+=("--callgrind-out-file=$tmp/callgrind.out")
  [ "$tool" = memcheck ] && vg+=(--leak-check=no)
  if [ "$who" = agent ]; then
    agent_config "$tmp/agent.json" "$url"
    start_agent "${vg[@]}"
    stop_agent_when "$most" "[ \$(grep -c '\"emit batch\"' \"\$tmp/agent.out\") -ge $n ]" || {
      echo "$tool agent $t: fewer than $n posts in $most s" >&2
      stop_server
      return 1
    }
  else
    local ca=()
    [ "$t" = tls ] && ca=("$base/ca.pem")
    timeout "$most" "${vg[@]}" "$bin_dir/bench/peer_curl_floor" "${floor_args[@]}" "$url$target" \
      "$base/request" "$n" "${ca[@]}"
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

# run_once until the poster kept one connection throughout: under valgrind
# on a busy machine the first TLS handshake can outlast the agent's time
# limit, and the post after it opens a second connection, which is no
# post's steady cost.
measure() {
  local try
  for try in 1 2 3; do
    run_once "$@" || return 1
    [ "$(cut -d ' ' -f 3 "$tmp/result")" = 1 ] && return 0
    echo "$1 $2 $3 $4: more than one connection, again ($try)" >&2
  done
  return 1
}

# One tool at a time, so that fewer processes start under valgrind at once.
for tool in callgrind memcheck; do
  runs=()
  for who in agent floor; do
    for t in plain tls; do
      for n in "$short" "$long"; do
        measure "$tool" "$who" "$t" "$n" &
        runs+=("$!")
      done
    done
  done
  failed=0
  for p in "${runs[@]}"; do wait "$p" || failed=1; done
  [ "$failed" = 0 ] || exit 1
done

# The floor must have sent the agent's request: the same lines but Host.
if ! diff <(sed 1,2d "$base/request") <(sed 1,2d "$base/callgrind-floor-plain-$short/request") \
  >"$base/request.diff"; then
  echo "the floor's request differs from the agent's:" >&2
  cat "$base/request.diff" >&2
  exit 1
fi

. /etc/os-release
echo "instructions_system ${ID}_$VERSION_ID libcurl $(pkg-config --modversion libcurl)" \
  "windows ${short}_${long} floor ${INSTR_FLOOR:-easy}"
for t in plain tls; do
  for who in agent floor; do
    for tool in callgrind memcheck; do
      read -r n_short p_short _ <"$base/$tool-$who-$t-$short/result"
      read -r n_long p_long _ <"$base/$tool-$who-$t-$long/result"
      name=instructions
      [ "$tool" = memcheck ] && name=allocations
      awk -v n="${name}_${t}_$who" -v a="$n_short" -v b="$n_long" -v pa="$p_short" -v pb="$p_long" \
        'BEGIN { printf "%s per_post %.1f short %d short_posts %d long %d long_posts %d\n",
                 n, (b - a) / (pb - pa), a, pa, b, pb }'
    done
  done
done
if [ -n "${INSTR_KEEP:-}" ]; then
  mkdir -p "$INSTR_KEEP"
  for t in plain tls; do
    for w in short long; do
      n=$short
      [ "$w" = long ] && n=$long
      cp "$base/callgrind-agent-$t-$n/callgrind.out" "$INSTR_KEEP/callgrind.$t.$w"
      cp "$base/callgrind-agent-$t-$n/result" "$INSTR_KEEP/callgrind.$t.$w.posts"
      cp "$base/callgrind-floor-$t-$n/callgrind.out" "$INSTR_KEEP/callgrind.floor-$t.$w"
      cp "$base/callgrind-floor-$t-$n/result" "$INSTR_KEEP/callgrind.floor-$t.$w.posts"
    done
  done
fi
