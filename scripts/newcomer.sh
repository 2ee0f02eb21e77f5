#!/usr/bin/env bash
# Tries the README's two commands as a newcomer would, on a Debian machine
# made fresh for it (run as root on the host):
#
#   scripts/newcomer.sh SUITE DIR [user|root|base]...   (SUITE: bookworm or trixie)
#
# (default: user root; base: only the machine)
#
# DIR/base is a minbase debootstrap of SUITE with its -updates and -security
# suites, then only git, make, sudo and ca-certificates, and a user
# "newcomer" with password-less sudo. Where the archive still carries an
# older libcurl4 and curl than its newest (the security suite keeps the
# point release's), the base gets those: a host one point release behind.
# The base is made once and kept (DIR/base.ready).
#
# For each caller, a copy of the base (DIR/user or DIR/root, made again each
# time) gets a clone of the committed HEAD in the caller's home, and a login
# shell under umask 027 runs `make run` until "agent running", then
# `make run ARGS=-once` and `make test`, timing each. The packages of the
# machine before and after are compared: a removed or downgraded one fails
# the run. Everything is mounted in a mount namespace of this script's own.
set -euo pipefail

[ $# -ge 2 ] || { echo "usage: $0 SUITE DIR [user|root]..." >&2; exit 2; }
suite=$1
dir=$2
shift 2
callers=("$@")
[ ${#callers[@]} -gt 0 ] || callers=(user root)
mirror=http://deb.debian.org/debian
security=http://deb.debian.org/debian-security
src=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-3}

if [ -z "${AGENT_NEWCOMER_NS:-}" ]; then
  AGENT_NEWCOMER_NS=1 exec unshare --mount --propagation private -- bash "$0" "$suite" "$dir" "${callers[@]}"
fi

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

# shellcheck source=scripts/chroot-mounts.sh
. "$src/scripts/chroot-mounts.sh"

in_root() {
  local root=$1
  shift
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}

base=$dir/base
if [ ! -e "$dir/base.ready" ]; then
  echo "newcomer: making a $suite machine in $base"
  rm -rf "$base"
  debootstrap --variant=minbase "$suite" "$base" "$mirror"
  printf '#!/bin/sh\nexit 101\n' >"$base/usr/sbin/policy-rc.d"
  chmod 755 "$base/usr/sbin/policy-rc.d"
  rm -f "$base/etc/apt/sources.list"
  cat >"$base/etc/apt/sources.list.d/debian.sources" <<EOF
Types: deb
URIs: $mirror
Suites: $suite $suite-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: $security
Suites: $suite-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  cp /etc/resolv.conf "$base/etc/resolv.conf"
  mount_root "$base"
  in_root "$base" apt-get update -qq
  in_root "$base" apt-get install -y -qq --no-install-recommends git make sudo ca-certificates >/dev/null
  # One point release behind: the oldest libcurl and curl the archive has
  # (the library is libcurl4t64 from Debian 13 on).
  lib=libcurl4
  in_root "$base" apt-cache show libcurl4t64 >/dev/null 2>&1 && lib=libcurl4t64
  old=$(in_root "$base" apt-cache madison "$lib" | awk '{ print $3 }' | sort -V | head -n 1)
  new=$(in_root "$base" apt-cache policy "$lib" | awk '/Candidate:/ { print $2 }')
  if [ -n "$old" ] && [ "$old" != "$new" ]; then
    echo "newcomer: $lib and curl held at $old (the archive's newest: $new)"
    in_root "$base" apt-get install -y -qq --allow-downgrades --no-install-recommends \
      "$lib=$old" "curl=$old" >/dev/null
  else
    echo "newcomer: the archive has one $lib ($new): the machine is up to date"
  fi
  in_root "$base" apt-get clean
  in_root "$base" useradd -m -s /bin/bash newcomer
  echo 'newcomer ALL=(ALL) NOPASSWD: ALL' >"$base/etc/sudoers.d/newcomer"
  chmod 440 "$base/etc/sudoers.d/newcomer"
  unmount_all
  touch "$dir/base.ready"
fi

# What the caller runs, in a login shell: the time to "agent running" of a
# first `make run` (then SIGTERM to it), `make run ARGS=-once`, `make test`.
try=$(cat <<'EOF'
umask 027
cd "$HOME"
git -c init.defaultBranch=main -c advice.detachedHead=false clone -q /srv/agent.bundle agent && cd agent
now() { date +%s; }
t0=$(now)
setsid make run JOBS=$JOBS >run.log 2>&1 &
run=$!
until grep -q '"agent running"' run.log || ! kill -0 $run 2>/dev/null; do sleep 1; done
t1=$(now)
kill -TERM -- -$run 2>/dev/null; wait $run
grep -q '"agent running"' run.log || { cat run.log; echo "newcomer: make run never ran the agent"; exit 1; }
steps() { grep -E '^(==>|    also|install-deps|.*tests passed|.*\*\*\*)' "$1" | sed 's/^/  | /'; }
echo "newcomer: make run, to \"agent running\": $((t1 - t0)) s, $(wc -l <run.log) lines:"
steps run.log
make run ARGS=-once JOBS=$JOBS >once.log 2>&1 || { cat once.log; exit 1; }
grep -q '"agent once complete"' once.log || { cat once.log; exit 1; }
echo "newcomer: make run ARGS=-once: agent once complete"
t2=$(now)
make test JOBS=$JOBS >test.log 2>&1
status=$?
t3=$(now)
echo "newcomer: make test: status $status, $((t3 - t2)) s, $(wc -l <test.log) lines:"
steps test.log
[ $status -eq 0 ] || tail -n 60 test.log
exit $status
EOF
)

packages() {
  chroot "$1" dpkg-query -W -f '${Package}:${Architecture} ${Version}\n' | sort
}

failed=0
for who in "${callers[@]}"; do
  case $who in
    user) name=newcomer ;;
    root) name=root ;;
    base) continue ;;
    *) echo "newcomer: unknown caller $who" >&2; exit 2 ;;
  esac
  root=$dir/$who
  echo "newcomer: $suite as $name, umask 027, in $root"
  rm -rf "$root"
  cp -a "$base" "$root"
  git -C "$src" bundle create -q "$root/srv/agent.bundle" HEAD
  chmod 644 "$root/srv/agent.bundle"
  packages "$root" >"$dir/$who.before"
  mount_root "$root"
  status=0
  chroot "$root" /usr/bin/env -i TERM=dumb JOBS="$jobs" su - "$name" -c "JOBS=$jobs; $try" || status=$?
  unmount_all
  packages "$root" >"$dir/$who.after"
  # Removed, or at a lower version than before.
  lost=$(join -a 1 "$dir/$who.before" "$dir/$who.after" | while read -r p old new; do
    if [ -z "${new:-}" ]; then echo "removed $p $old"
    elif dpkg --compare-versions "$new" lt "$old"; then echo "downgraded $p $old -> $new"; fi
  done)
  upgraded=$(join "$dir/$who.before" "$dir/$who.after" | awk '$2 != $3 { print $1 " " $2 " -> " $3 }')
  echo "newcomer: upgraded: ${upgraded:-nothing}" | paste -sd' '
  if [ -n "$lost" ]; then
    echo "newcomer: $lost"
    status=1
  fi
  echo "newcomer: $suite as $name: $([ $status -eq 0 ] && echo passed || echo FAILED)"
  [ $status -eq 0 ] || failed=1
done
exit $failed
