#!/usr/bin/env bash
# Runs `agent -once` of the binary that a package installs, as it was
# packaged (stripped, with the package's flags), and fails unless it
# completes:
#
#   scripts/run-packaged.sh PACKAGE.deb [RUNNER...]
#
# RUNNER runs a binary of another architecture (qemu-aarch64 -L SYSROOT).
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 PACKAGE.deb [RUNNER...]" >&2; exit 2; }
deb=$1
shift
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
out=$(timeout 60 "$@" "$root/usr/bin/agent" -once)
printf '%s\n' "$out"
grep -q '"msg":"agent once complete"' <<<"$out" || {
  echo "$deb: agent -once did not complete" >&2
  exit 1
}
echo "$deb: agent -once completed"
