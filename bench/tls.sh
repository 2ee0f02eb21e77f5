#!/usr/bin/env bash
# The first TLS context of a process: the CPU time of its first post over
# TLS (roots, context, handshake), by
#   ours    the real events client (bench_post first; a second client's post
#           gives a later context)
#   libcurl the C poster's first post (peer_curl_post), its CA file and
#           directory set as the agent sets them
# each a fresh process, alternating, with SSL_CERT_FILE the run's CA and
# SSL_CERT_DIR as this machine sets it (/etc/ssl/certs) and unset. Medians.
#   bench/tls.sh [build-dir] [runs]
set -euo pipefail
bin_dir=${1:-build-bench}
runs=${2:-21}
tmp=$(mktemp -d)
server_pid=
trap 'if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi; rm -rf "$tmp"' EXIT
. "$(dirname "$0")/lib.sh"
token=tok_benchmark_not_a_secret
make_certs
"$bin_dir/bench/bench_post" body "$tmp/body.json"
start_server -seconds 600 $(transport_args tls)
url="https://127.0.0.1:$server_port"

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

for dir in set unset; do
  dir_env=(SSL_CERT_DIR=/etc/ssl/certs)
  peer_dir=(-capath /etc/ssl/certs)
  if [ $dir = unset ]; then
    dir_env=(-u SSL_CERT_DIR)
    peer_dir=()
  fi
  : >"$tmp/ours" && : >"$tmp/later" && : >"$tmp/peer"
  for _ in $(seq "$runs"); do
    out=$(env "${dir_env[@]}" SSL_CERT_FILE="$tmp/ca.pem" "$bin_dir/bench/bench_post" first "$url")
    field "$out" cpu_us >>"$tmp/ours"
    field "$out" later_cpu_us >>"$tmp/later"
    out=$(env -u SSL_CERT_DIR -u SSL_CERT_FILE "$bin_dir/bench/peer_curl_post" \
      -cafile "$tmp/ca.pem" "${peer_dir[@]}" "$url/v1/agent/events" "$tmp/body.json" 1 "$token")
    field "$out" first_cpu_us >>"$tmp/peer"
  done
  echo "tls_first_dir_${dir}_ours median_cpu_us $(median <"$tmp/ours")" \
    "later_cpu_us $(median <"$tmp/later") runs $runs"
  echo "tls_first_dir_${dir}_libcurl median_cpu_us $(median <"$tmp/peer") runs $runs"
done
stop_server
