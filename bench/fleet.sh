#!/usr/bin/env bash
# A fleet on one machine: N agents in run mode, each with its own
# configuration (its own instance id) and its own credential, flushing every
# second, all started in the same second against one local backend.
#
# The backend (bench_server, plain HTTP/1.1 on 127.0.0.1) answers 200, then
# 503 for the middle half of the run, then 200 again; the phases are timed
# from the moment every agent is running (start-up of a whole fleet takes
# seconds on 2 cores). The agents' second inventory snapshot falls due 300 s
# after they start, inside the outage, so the run shows three moments: the
# start (every agent's first batch), the snapshot due in the outage (every
# failed batch is pushed back and posted again at every flush) and the
# backend's return.
#
# Reports per-agent CPU (schedstat, every thread, over the run) and Pss
# (smaps_rollup, at the end), the server's connection counts, and the
# requests per second at the server over time; draws them with gnuplot.
# Everything is on 127.0.0.1; the backend stops by itself, and a watchdog
# ends the agents even if this script is killed.
#   bench/fleet.sh [build-dir] [agents] [seconds]
#   (defaults: build-bench, 200, 400: seconds from when all agents run; the
#   results in <build-dir>/bench-results/)
set -euo pipefail
bin_dir=${1:-build-bench}
agents=${2:-200}
secs=${3:-400}
[ "$secs" -ge 20 ] || { echo "need at least 20 seconds" >&2; exit 2; }
[ "$secs" -ge 320 ] || echo "fleet: under 320 s the 300 s snapshot falls outside the run" >&2
here=$(dirname "$0")
results="$bin_dir/bench-results"
mkdir -p "$results"
tmp=$(mktemp -d)
server_pid=
watchdog=
trap 'kill $(cat "$tmp/pids" 2>/dev/null) $server_pid $watchdog 2>/dev/null || true; rm -rf "$tmp"' EXIT
. "$here/lib.sh"

# The outage: the middle half of the run, with the 300 s snapshot in it.
outage_from=$((secs / 4))
outage_len=$((secs / 2))
if [ "$secs" -ge 360 ] && [ $((outage_from + outage_len)) -lt 330 ]; then
  outage_len=$((330 - outage_from))
fi
server_start=$(date +%s%N)
start_server -seconds $((secs + 900)) -max-clients $((agents + 100)) -timeline "$tmp/timeline"

for i in $(seq "$agents"); do
  d=$tmp/agent$i
  mkdir "$d"
  printf '{"api": {"base_url": "http://127.0.0.1:%s"},\n "host": {"instance_id": "i-%017x",\n  "labels": {"env": "production", "fleet": "bench", "role": "web"}},\n "pipeline": {"batch_flush_sec": 1}}\n' \
    "$server_port" "$i" >"$d/agent.json"
  printf '{"agent_id": "agt_%016x", "token": "tok_fleet_%d_not_a_secret"}\n' "$i" "$i" >"$d/agent.cred"
done

# All in the same second: every agent is forked first and waits on a FIFO
# at the exec; closing the FIFO's one writer lets them all exec at once.
mkfifo "$tmp/go"
for i in $(seq "$agents"); do
  d=$tmp/agent$i
  (read -r _ <"$tmp/go" || true; exec "$bin_dir/agent" -config "$d/agent.json" \
    -cred "$d/agent.cred" >"$d/out" 2>&1) &
  echo $! >>"$tmp/pids"
done
# Ends the agents at the latest when the backend stops, whatever happens to
# this script.
(sleep $((secs + 900)); kill $(cat "$tmp/pids") 2>/dev/null) >/dev/null 2>&1 &
watchdog=$!
mapfile -t pids <"$tmp/pids"
sleep 2  # every waiter reaches the FIFO
exec 3>"$tmp/go"
sleep 1
released=$(date +%s%N)
exec 3>&-

cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%d", s}'; }
# Every agent logs "agent running" when its loop starts; the run's clock
# starts when the last one has (at most ten minutes: a thousand agents on a
# loaded machine take a while).
for _ in $(seq 1200); do
  running=$(cat "$tmp"/agent*/out 2>/dev/null | grep -c '"msg":"agent running"' || true)
  [ "$running" -lt "$agents" ] || break
  sleep 0.5
done
[ "$running" -ge "$agents" ] || { echo "fleet: only $running of $agents agents started" >&2; exit 1; }
all_running=$(date +%s%N)
at() {  # sleeps until second $1 of the run
  local left=$(((all_running + $1 * 1000000000 - $(date +%s%N)) / 1000000000))
  [ "$left" -le 0 ] || sleep "$left"
}
for p in "${pids[@]}"; do cpu_ns "$p"; echo; done >"$tmp/cpu0"
at "$outage_from"
kill -USR1 "$server_pid"
at $((outage_from + outage_len))
kill -USR2 "$server_pid"
at $((secs - 5))
# What the agents hold and have used, just before the end.
for p in "${pids[@]}"; do cpu_ns "$p"; echo; done >"$tmp/cpu1"
for p in "${pids[@]}"; do echo /proc/"$p"/smaps_rollup; done | xargs awk '
  $1 == "Pss:" {p = $2} $1 == "Pss_Anon:" {print p, $2}' >"$tmp/pss"
for p in "${pids[@]}"; do echo /proc/"$p"/status; done | xargs awk '$1 == "VmRSS:" {print $2}' \
  >"$tmp/rss"
# Open descriptors and threads of each agent, at the same moment; counted
# by the shell's globbing, since a command per agent takes minutes for a
# thousand agents on a loaded machine.
for p in "${pids[@]}"; do
  fds=(/proc/"$p"/fd/*) threads=(/proc/"$p"/task/*)
  echo "${#fds[@]} ${#threads[@]}"
done >"$tmp/fds"
paste -d' ' "$tmp/cpu1" "$tmp/pss" "$tmp/rss" "$tmp/fds" >"$tmp/per_agent"
established=$(ss -Htn state established "( sport = :$server_port )" | wc -l)
sleep 5
kill -TERM "${pids[@]}" 2>/dev/null || true
for p in "${pids[@]}"; do wait "$p" || true; done
: >"$tmp/pids"
kill "$watchdog" 2>/dev/null || true
stop_server
cp "$tmp/timeline" "$results/fleet_timeline.txt"

rel=$(((released - server_start) / 1000000000))
run0=$(((all_running - server_start) / 1000000000))
out_from=$((run0 + outage_from)) out_to=$((run0 + outage_from + outage_len))
emitted=$(cat "$tmp"/agent*/out | grep -c '"msg":"emitted batch"' || true)
failed=$(cat "$tmp"/agent*/out | grep -c '"msg":"emit batch"' || true)
{
  echo "fleet_agents $agents seconds $secs released_at_s $rel all_running_at_s $run0" \
    "outage_from_s $((run0 + outage_from)) outage_to_s $((run0 + outage_from + outage_len))"
  # When each agent logged "agent running", against the release.
  cat "$tmp"/agent*/out | python3 -c '
import datetime, json, sys
released = int(sys.argv[1]) / 1e9
t = sorted(datetime.datetime.fromisoformat(r["time"].replace("Z", "+00:00")).timestamp()
           for r in map(json.loads, filter(str.strip, sys.stdin)) if r.get("msg") == "agent running")
print("fleet_start running %d first_ms %.0f median_ms %.0f last_ms %.0f" % (
    len(t), (t[0] - released) * 1e3, (t[len(t) // 2] - released) * 1e3, (t[-1] - released) * 1e3))
' "$released"
  paste -d' ' "$tmp/cpu0" "$tmp/per_agent" | awk -v n="$agents" -v s="$secs" '
    {first += $1; cpu += $2; pss += $3; anon += $4; rss += $5; fds += $6; threads += $7
     if ($2 > maxcpu) maxcpu = $2; if ($3 > maxpss) maxpss = $3; if ($6 > maxfds) maxfds = $6}
    END {printf "fleet_per_agent cpu_ms_start_up %.2f cpu_ms_run %.2f cpu_ms_a_minute_run %.3f " \
                "cpu_ms_total_max %.2f pss_kib %d pss_kib_max %d pss_anon_kib %d rss_kib %d " \
                "fds %.2f fds_max %d threads %.2f\n",
                first / n / 1e6, (cpu - first) / n / 1e6, (cpu - first) / n / 1e6 * 60 / (s - 5),
                maxcpu / 1e6, pss / n, maxpss, anon / n, rss / n, fds / n, maxfds, threads / n}' 
  echo "fleet_server $server_counts"
  echo "fleet_batches emitted $emitted failed $failed"
  # The busiest seconds and what happened in the phases of the run.
  awk -v from="$((run0 + outage_from))" -v to="$((run0 + outage_from + outage_len))" \
    -v rel="$run0" '
    {s = $2; r = $4; ok = $6; bad = $8; open = $10; acc = $12
     if (r > peak) {peak = r; at = s}
     if (s <= rel + 30) start += r
     if (s > from && s <= to) {in_out += r; if (bad > 0) failing++}
     if (s > to && s <= to + 5) back += ok
     if (acc > 0) {accepted += acc; if (s > rel + 30) reconnect_at = reconnect_at " " s ":" acc}
     if (open > maxopen) maxopen = open}
    END {printf "fleet_timeline peak_requests_per_second %d at_second %d requests_first_30s %d " \
                "requests_in_outage %d seconds_with_503 %d accepted_2xx_5s_after_outage %d " \
                "max_open_connections %d\n", peak, at, start, in_out, failing, back, maxopen
         printf "fleet_reconnects second:count%s\n", reconnect_at}' "$tmp/timeline"
} | tee "$results/fleet.txt"

# The picture: requests a second by answer above; open connections and
# connections accepted a second below.
gnuplot <<GP
set terminal pngcairo size 1000,700 font "sans,10"
set output "$results/fleet.png"
set multiplot layout 2,1 title "$agents agents flushing every second, one local backend: 200, then 503 (shaded) for ${outage_len} s, then 200"
set xrange [0:$((run0 + secs + 10))]
set object 1 rect from $out_from, graph 0 to $out_to, graph 1 behind fc rgb "#f3e3e3" fs solid noborder
set ylabel "requests a second at the server"
set yrange [0:$((agents * 5 / 4))]
set key top left
plot "$tmp/timeline" using 2:6 with impulses lw 2 lc rgb "#2a7a2a" title "answered 200", \
     "$tmp/timeline" using 2:8 with impulses lw 2 lc rgb "#c03030" title "answered 503"
set xlabel "seconds since the backend started (agents released at $rel s, all running at $run0 s)"
set ylabel "connections"
plot "$tmp/timeline" using 2:10 with lines lw 1.5 lc rgb "#3050c0" title "open", \
     "$tmp/timeline" using 2:12 with impulses lw 2 lc rgb "#d08000" title "accepted in that second"
unset multiplot
GP
echo "plot: $results/fleet.png" >&2
