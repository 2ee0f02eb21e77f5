#!/usr/bin/env bash
# Idle cost of run mode with the defaults: CPU time used over a window, and
# resident memory early and late in it (it must not grow).
#   bench/idle.sh [agent-binary] [seconds] [more arguments for the binary]
set -euo pipefail
bin=${1:-build/agent}
secs=${2:-60}
shift 2 || shift $#
[ "$secs" -ge 20 ] || { echo "need at least 20 seconds" >&2; exit 2; }
tmp=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$tmp"' EXIT

# The agent gets a credential path that does not exist: no backend.
args=("$@")
[ ${#args[@]} -gt 0 ] || args=(-cred "$tmp/none.cred")
"$bin" "${args[@]}" >"$tmp/out" 2>&1 &
pid=$!
sleep 1  # let start-up finish; it is not idle time

# Nanoseconds on CPU, summed over every thread (schedstat is exact; the
# tick counters of /proc/PID/stat are too coarse for a few milliseconds).
cpu_ns() { cat /proc/"$pid"/task/*/schedstat | awk '{s += $1} END {printf "%d", s}'; }
# Times it was put on a CPU: its wake-ups.
runs() { cat /proc/"$pid"/task/*/schedstat | awk '{s += $3} END {printf "%d", s}'; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$pid/status"; }

start_ns=$(cpu_ns) start_runs=$(runs)
sleep 10
early_rss=$(rss_kib)
sleep $((secs - 20))
late_rss=$(rss_kib)
sleep 10
end_ns=$(cpu_ns) end_runs=$(runs)
hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status")
kill -TERM "$pid"
wait "$pid" || true

cpu_us=$(( (end_ns - start_ns) / 1000 ))
per_min_us=$(( cpu_us * 60 / secs ))
echo "idle window:        ${secs} s"
printf 'cpu used:           %d.%03d ms (%d.%03d ms a minute)\n' \
  $((cpu_us / 1000)) $((cpu_us % 1000)) $((per_min_us / 1000)) $((per_min_us % 1000))
wakes=$((end_runs - start_runs))
echo "wake-ups:           $wakes ($(( (end_ns - start_ns) / (wakes > 0 ? wakes : 1) / 1000 )) us each)"
echo "VmRSS at 10 s:      ${early_rss} KiB"
echo "VmRSS 10 s before end: ${late_rss} KiB"
echo "VmHWM:              ${hwm} KiB"
