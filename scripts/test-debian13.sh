#!/usr/bin/env bash
# Runs the whole `make test` inside a Debian 13 (trixie) chroot, so that a
# Debian 12 host checks the agent against g++ 14, libcurl 8 and OpenSSL 3.5:
#
#   scripts/test-debian13.sh [--prepare|--bench] [DIR] [JOBS] [TARGET...]
#       (DIR: build-debian13, JOBS: nproc, TARGET: test)
#
# The TARGETs are the make targets run inside, in order: test-asan runs
# every test there under ASan+UBSan instead, which is how CI checks both at
# once (with build-agent, so that g++ 14 sees the agent at -O2 too).
#
# --prepare stops once the root is made and the test tier installed in it:
# that part mostly waits for the network, so CI starts it first and lets it
# run beside the host's own checks. --bench runs `make bench-instructions`
# there instead of the tests (in /build-bench inside the root; the mode, the
# windows and the floor from INSTR_MODE, INSTR_WINDOWS and INSTR_FLOOR, as on
# the host), or the benchmark target BENCH_TARGET names
# (bench-idle-deployment, its window from IDLE_SECONDS).
#
# DIR/root is a minbase debootstrap of trixie from deb.debian.org, made once
# and reused: DIR/root.ready is written only after debootstrap succeeded, so a
# half-made root is made again. Inside it the project's own install script
# installs the test tier (make test runs it), so the host's packages stay as
# they are. The source tree is bound read-only at /src; the build goes to
# /build (/build-asan for test-asan) inside the root, apart from the host's builds.
#
# Everything is mounted in a mount namespace of this script's own, and
# unmounted again on every exit: even a killed run leaves nothing mounted on
# the host, so `make clean` or `rm -rf DIR` is safe at any time.
set -euo pipefail

prepare=false
bench=false
case ${1:-} in
  --prepare) prepare=true && shift ;;
  --bench) bench=true && shift ;;
esac
dir=${1:-build-debian13}
jobs=${2:-$(nproc)}
targets=("${@:3}")
[ ${#targets[@]} -gt 0 ] || targets=(test)
suite=trixie
mirror=http://deb.debian.org/debian
src=$(cd "$(dirname "$0")/.." && pwd)

# Into a private mount namespace first: the mounts below are then seen by
# this script and its children only, and go when the last of them ends.
if [ -z "${AGENT_DEBIAN13_NS:-}" ]; then
  args=("$@")
  $prepare && args=(--prepare "$@")
  $bench && args=(--bench "$@")
  AGENT_DEBIAN13_NS=1 exec unshare --mount --propagation private -- bash "$0" "${args[@]}"
fi

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
root=$dir/root
ready=$dir/root.ready

# shellcheck source=scripts/chroot-mounts.sh
. "$src/scripts/chroot-mounts.sh"

# Never remove or enter a root that something else has mounted into.
if findmnt -rn -o TARGET | grep -q -x -e "$root" -e "$root/.*"; then
  echo "test-debian13: something is mounted under $root; unmount it first" >&2
  exit 1
fi

if [ ! -e "$ready" ]; then
  echo "test-debian13: making a $suite chroot in $root"
  rm -rf "$root"
  debootstrap --variant=minbase "$suite" "$root" "$mirror"
  # No service starts inside the chroot when a package is installed.
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
  touch "$ready"
fi
cp /etc/resolv.conf "$root/etc/resolv.conf"

mount_root "$root"
mount_at "$root/src" --bind "$src"
mount -o remount,bind,ro "$root/src"
# A git worktree keeps its repository outside the tree: the same path inside
# lets the build read the commit it stamps into the binary.
common=$(git -C "$src" rev-parse --path-format=absolute --git-common-dir 2>/dev/null || true)
if [ -n "$common" ] && [[ "$common" != "$src"/* ]]; then
  mount_at "$root$common" --bind "$common"
  mount -o remount,bind,ro "$root$common"
fi

# A clean environment: nothing of the host's (a compiler launcher, proxies)
# reaches the build. The root is ours alone, so the install script may bring
# its packages up to the archive's versions (a reused root falls behind).
in_root() {
  chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" "$@"
}
# make itself comes with the test tier; make test runs the script again.
in_root bash /src/scripts/install-deps.sh test
$prepare && exit 0
if $bench; then
  in_root env INSTR_FLOOR="${INSTR_FLOOR:-easy}" make -C /src "${BENCH_TARGET:-bench-instructions}" \
    BENCH_BUILD=/build-bench JOBS="$jobs" INSTR_MODE="${INSTR_MODE:-keep}" \
    INSTR_WINDOWS="${INSTR_WINDOWS:-}" IDLE_SECONDS="${IDLE_SECONDS:-600}"
  exit 0
fi
for target in "${targets[@]}"; do
  in_root make -C /src "$target" BUILD=/build ASAN_BUILD=/build-asan JOBS="$jobs"
done
