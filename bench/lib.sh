# Shared by the benchmark scripts: the local backend and /proc readings.
# Sourced, not run.

# Starts bench_server with the given arguments; sets server_pid and
# server_port and leaves its output in $tmp/server.out.
start_server() {
  "$bin_dir/bench/bench_server" "$@" >"$tmp/server.out" &
  server_pid=$!
  for _ in $(seq 50); do
    server_port=$(awk '/^port/ {print $2}' "$tmp/server.out")
    [ -n "$server_port" ] && return 0
    sleep 0.1
  done
  echo "bench_server did not start" >&2
  return 1
}

# Stops it, waits for it to exit and sets server_counts to its closing
# line: "connections N requests M expects E". Call it directly, never
# inside $(...): there it would run in a subshell, whose `wait` cannot wait
# for the server (not its child), and the line would be read before the
# server has written it.
stop_server() {
  kill -TERM "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
  server_counts=$(grep '^connections' "$tmp/server.out") || {
    echo "bench_server printed no counts:" >&2
    cat "$tmp/server.out" >&2
    return 1
  }
}

# A value from a "key value key value ..." line.
field() { tr ' ' '\n' <<<"$1" | awk -v k="$2" 'prev == k {print; exit} {prev = $0}'; }

# KiB from /proc/PID/status for one key (VmRSS, VmHWM, RssAnon).
status_kib() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
