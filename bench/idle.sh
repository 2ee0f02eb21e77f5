#!/usr/bin/env bash
# Idle cost of run mode with the defaults: CPU time used over a window, and
# resident memory early and late in it (it must not grow).
#   bench/idle.sh [agent-binary] [seconds]
set -euo pipefail
bin=${1:-build/agent}
secs=${2:-60}
[ "$secs" -ge 20 ] || { echo "need at least 20 seconds" >&2; exit 2; }
tmp=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$tmp"' EXIT

"$bin" -cred "$tmp/none.cred" >"$tmp/out" 2>&1 &
pid=$!
sleep 1  # let start-up finish; it is not idle time

ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$pid/status"; }
hz=$(getconf CLK_TCK)

start_ticks=$(ticks)
sleep 10
early_rss=$(rss_kib)
sleep $((secs - 20))
late_rss=$(rss_kib)
sleep 10
end_ticks=$(ticks)
hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status")
kill -TERM "$pid"
wait "$pid" || true

cpu_ms=$(( (end_ticks - start_ticks) * 1000 / hz ))
per_min=$(( cpu_ms * 60 / secs ))
echo "idle window:        ${secs} s"
echo "cpu used:           ${cpu_ms} ms (${per_min} ms a minute; tick resolution $((1000 / hz)) ms)"
echo "VmRSS at 10 s:      ${early_rss} KiB"
echo "VmRSS 10 s before end: ${late_rss} KiB"
echo "VmHWM:              ${hwm} KiB"
