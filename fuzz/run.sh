#!/usr/bin/env bash
# Runs every fuzz target for a bounded time, starting from its checked-in
# seed corpus. New inputs and any crash go under BUILD/fuzz-work, never
# into the checked-in corpus.
#   fuzz/run.sh [BUILD_DIR] [SECONDS_PER_TARGET]
set -euo pipefail
build=${1:-build-fuzz}
seconds=${2:-60}
src=$(cd "$(dirname "$0")" && pwd)
work="$build/fuzz-work"

status=0
for name in config_json config_yaml cred options json_writer rules; do
  bin="$build/fuzz/fuzz_$name"
  out="$work/$name"
  mkdir -p "$out/corpus" "$out/artifacts"
  dict=()
  case $name in
    config_yaml) dict=(-dict="$src/yaml.dict") ;;
    options | rules) ;;
    *) dict=(-dict="$src/json.dict") ;;
  esac
  echo "fuzz $name: ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="$out/artifacts/" "${dict[@]}" \
      "$out/corpus" "$src/corpus/$name" >"$out/log" 2>&1; then
    echo "fuzz $name FAILED (log: $out/log; input: $out/artifacts/)"
    grep -v '^#' "$out/log" | tail -30
    status=1
    continue
  fi
  grep -E '^stat::number_of_executed_units' "$out/log" | sed "s/^/  /"
done
exit $status
