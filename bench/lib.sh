# Shared by the benchmark scripts: the local backend and /proc readings.
# Sourced, not run.

# Starts bench_server with the given arguments; sets server_pid and
# server_port and leaves its output in $tmp/server.out.
start_server() {
  # Made first: the loop below may look before the server's shell has opened it.
  : >"$tmp/server.out"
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

# A private CA and a server certificate for 127.0.0.1, made now, in $tmp:
# ca.pem (the roots to trust), server.pem and server.key.
make_certs() {
  local o=(openssl req -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1)
  "${o[@]}" -x509 -days 2 -subj "/CN=bench CA" -keyout "$tmp/ca.key" -out "$tmp/ca.pem" \
    2>/dev/null
  "${o[@]}" -subj "/CN=127.0.0.1" -keyout "$tmp/server.key" -out "$tmp/server.csr" 2>/dev/null
  echo "subjectAltName=IP:127.0.0.1" >"$tmp/server.ext"
  openssl x509 -req -in "$tmp/server.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" \
    -CAcreateserial -days 2 -extfile "$tmp/server.ext" -out "$tmp/server.pem" 2>/dev/null
}

# bench_server arguments and URL scheme for a transport: plain (HTTP/1.1),
# tls or tlsnodir (HTTP/1.1 over TLS), h2 (HTTP/2 over TLS) or reconnect
# (HTTP/1.1 over TLS, a connection a request).
transport_args() {
  case $1 in
    plain) ;;
    tls | tlsnodir) echo "-tls $tmp/server.pem $tmp/server.key" ;;
    h2) echo "-tls $tmp/server.pem $tmp/server.key -h2" ;;
    reconnect) echo "-tls $tmp/server.pem $tmp/server.key -close" ;;
  esac
}
scheme_of() { [ "$1" = plain ] && echo http || echo https; }

# agent_config FILE URL [SECONDS]: a configuration that posts to URL once a
# second (every SECONDS).
agent_config() {
  cat >"$1" <<JSON
{"api": {"base_url": "$2"},
 "host": {"instance_id": "i-0a1b2c3d4e5f67890",
          "labels": {"env": "production", "region": "eu-west-1", "role": "web", "team": "platform"}},
 "pipeline": {"batch_flush_sec": ${3:-1}}}
JSON
}

# The host's default trust with the run's CA in it, for processes that take
# the defaults (no SSL_CERT_FILE): the system's bundle with $tmp/ca.pem
# appended, bind-mounted over the bundle. Call it inside a private mount
# namespace only (in_private_mounts), so that the host's bundle is untouched.
trust_run_ca_by_default() {
  local bundle=/etc/ssl/certs/ca-certificates.crt
  [ -f "$bundle" ] || { echo "no system bundle at $bundle" >&2; return 1; }
  cat "$bundle" "$tmp/ca.pem" >"$tmp/bundle.pem"
  mount --bind "$tmp/bundle.pem" "$bundle"
  bundle_certs=$(grep -c 'BEGIN CERTIFICATE' "$bundle")
}

# in_private_mounts SCRIPT ARGS...: runs SCRIPT again in a private mount
# namespace of its own (as root), unless it already is in one; returns 1
# with a message when that cannot be had.
in_private_mounts() {
  [ -n "${BENCH_PRIVATE_MOUNTS:-}" ] && return 0
  if [ "$(id -u)" != 0 ] || ! unshare --mount --propagation private true 2>/dev/null; then
    echo "skipped: the system's bundle is replaced in a private mount namespace, which needs" \
      "root and unshare -m" >&2
    return 1
  fi
  BENCH_PRIVATE_MOUNTS=1 exec unshare --mount --propagation private -- bash "$@"
}
