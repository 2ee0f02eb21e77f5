#!/usr/bin/env bash
# Installs the Debian packages that one kind of work needs, and no more:
#
#   scripts/install-deps.sh [TIER...]      (no tier: run)
#
#   run      build and run the agent (make run)
#   test     run, then every test and what the tests start (make test, make test-asan/-tsan)
#   package  run, then build and check the Debian package (make package)
#   fuzz     run, then clang and libFuzzer (make fuzz)
#   bench    run, then the benchmarks and their tools (make bench)
#   format   clang-format (make format, make format-check)
#   tidy     run, then clang-tidy (make tidy)
#   debian13 debootstrap, to make the Debian 13 chroot of make test-debian13
#   arm64    package, then the cross compiler, qemu-user and the arm64 sysroot
#            (make package-arm64)
#
# The arm64 libraries go into a sysroot of their own, never onto the host:
# some of their -dev packages are not Multi-Arch: same on Debian 12, so
# installing them for arm64 would remove the host's. The sysroot is
# ${AGENT_ARM64_SYSROOT:-build-arm64/sysroot}, unpacked from the arm64 .debs
# that a private apt (its own lists and cache beside the sysroot, the host's
# sources and keys) downloads with their dependencies.
#
# Safe to run again: it installs only what is missing, and does nothing (not
# even apt-get update) when everything is there. It never upgrades or removes
# a package the host already has, unless AGENT_DEPS_UPGRADE=1 says it may
# (see side_effects below).
set -euo pipefail

# One package a line: the tier that needs it, the package, why. (A quoted
# here-document: the reasons may hold any character, quotes too.)
catalogue=$(cat <<'EOF'
run      build-essential       compiler, make, binutils
run      g++                   the compiler the sources are written for (g++ 12)
run      cmake                 the build
run      ninja-build           the build
run      pkg-config            CMake finds libcurl through it
run      git                   the commit stamped into the binary
run      libcurl4-openssl-dev  HTTP client, OpenSSL flavour
run      libyaml-cpp-dev       YAML configuration files
run      nlohmann-json3-dev    JSON reading and writing
run      ca-certificates       the system roots a post to the backend is checked against
run      libssl-dev            the client adds its own rules to the TLS of libcurl; the TLS test servers
test     libgtest-dev          the unit tests
test     libgmock-dev          the unit tests
test     googletest            the unit tests
test     python3               the process tests
test     openssl               the process tests make their CA and certificates
test     nghttp2-server        nghttpd, the HTTP/2 server of the process tests
test     libnghttp2-dev        HTTP/2 in the loopback server of the tests and benchmarks
test     iproute2              a process test brings up loopback in its own network namespace
test     valgrind              one process test under memcheck
test     systemd               systemd-analyze checks the unit
test     dpkg-dev              the packaging tests build the package (dpkg-shlibdeps)
test     lintian               the packaging tests check the package
package  dpkg-dev              dpkg-buildflags and dpkg-shlibdeps
package  lintian               checks the package
fuzz     clang-19              libFuzzer; 19 is the first packaged clang that sees std::expected
fuzz     libclang-rt-19-dev    libFuzzer and the sanitizers for clang 19
bench    libbenchmark-dev      the in-process benchmarks
bench    python3               the benchmark report
bench    curl                  one benchmark peer
bench    hyperfine             the start-up benchmark
bench    time                  resource figures
bench    procps                the idle benchmark
bench    libssl-dev            TLS in the benchmark backend
bench    libnghttp2-dev        HTTP/2 in the loopback server of the benchmarks
bench    openssl               the benchmarks make their CA and certificate
bench    strace                system calls per post
bench    valgrind              instructions and allocations per post (callgrind, memcheck)
bench    iproute2              the fleet run counts connections with ss
bench    gnuplot-nox           the plot of the fleet run
format   git                   lists the sources
format   clang-format          the checked-in style
tidy     clang-tidy-19         static checks; 19 is the first packaged one that sees std::expected
tidy     libbenchmark-dev      the benchmarks' headers, which make tidy reads
tidy     libclang-rt-19-dev    the fuzz targets' FuzzedDataProvider.h, which make tidy reads
debian13 debootstrap           makes the Debian 13 chroot; what is tested there installs inside it
debian13 debian-archive-keyring  checks the signature of the Debian 13 archive
arm64    g++-aarch64-linux-gnu the cross compiler (g++ 12 for arm64)
arm64    qemu-user             runs the arm64 tests and the packaged binary
arm64    binutils-aarch64-linux-gnu  objdump for arm64, which dpkg-shlibdeps reads the binary with
arm64    python3               configuring the tests looks for it (the process tests do not run under qemu)
EOF
)

# The tiers each tier builds on.
declare -A base=([test]=run [package]=run [fuzz]=run [bench]=run [tidy]=run [run]= [format]= [debian13]=
                  [arm64]="package run")

# What the arm64 build links and its tests run against, as arm64 packages
# (their dependencies come too): the sysroot's own libc and loader, with
# which qemu-user runs the binaries.
arm64_sysroot_packages=(libc6-dev libstdc++-12-dev libcurl4-openssl-dev libssl-dev libyaml-cpp-dev
                        nlohmann-json3-dev libgtest-dev libgmock-dev libnghttp2-dev)

usage() {
  echo "usage: $0 [run|test|package|fuzz|bench|format|tidy|debian13|arm64]..." >&2
  exit 2
}

tiers=("$@")
[ ${#tiers[@]} -gt 0 ] || tiers=(run)
wanted=()
for t in "${tiers[@]}"; do
  [[ -v base[$t] ]] || usage
  wanted+=("$t" ${base[$t]})
done

packages=()
while read -r tier package _; do
  [ -n "$tier" ] || continue
  for t in "${wanted[@]}"; do
    if [ "$t" = "$tier" ]; then
      packages+=("$package")
      break
    fi
  done
done <<<"$catalogue"

missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
# Another install may hold dpkg's lock (two make targets at once, or the
# host's own updates): wait for it rather than fail.
lock=(-o DPkg::Lock::Timeout=600)

# apt brings an installed package up to the archive's version when a package
# being installed needs that version (a -dev package needs its library at
# exactly its own), and the archive keeps only the newest: on a host behind
# on its updates, installing libcurl4-openssl-dev would upgrade libcurl4 and
# curl. That changes the host behind its operator's back, so such an install
# stops instead and names what it would upgrade or remove, unless
# AGENT_DEPS_UPGRADE=1 allows it (a throw-away machine, as CI's).
side_effects() {
  LC_ALL=C apt-get "${lock[@]}" -s install --no-install-recommends "$@" 2>/dev/null |
    awk '/^Inst [^ ]+ \[/ { gsub(/[][()]/, ""); print "  upgrade " $2 " " $3 " -> " $4 }
         /^Remv / { gsub(/[][]/, ""); print "  remove  " $2 " " $3 }' || true
}

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $sudo apt-get "${lock[@]}" update -qq
  changes=$(side_effects "${missing[@]}")
  if [ -n "$changes" ] && [ "${AGENT_DEPS_UPGRADE:-0}" != 1 ]; then
    {
      echo "install-deps: installing ${missing[*]} would also change packages this host already has:"
      echo "$changes"
      echo "install-deps: nothing was installed. Bring the host up to date first (apt-get upgrade),"
      echo "or run again with AGENT_DEPS_UPGRADE=1 to let this install make those changes."
    } >&2
    exit 1
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get "${lock[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi

# The arm64 sysroot: made again only when its list of packages changes.
make_arm64_sysroot() {
  local root=$1
  local stamp="$root/.packages"
  [ "$(cat "$stamp" 2>/dev/null)" = "${arm64_sysroot_packages[*]}" ] && return 0
  echo "making the arm64 sysroot in $root"
  local state
  state="$(dirname "$root")/sysroot-apt"
  rm -rf "$root" "$state"
  mkdir -p "$root/DEBIAN" "$state/lists/partial" "$state/archives/partial"
  : >"$state/status"
  # apt for arm64 alone, with an empty package database: it resolves every
  # dependency down to libc6 and touches nothing of the host's.
  local apt=(-o APT::Architecture=arm64 -o APT::Architectures::=arm64
             -o Dir::State::Lists="$state/lists" -o Dir::State::status="$state/status"
             -o Dir::Cache="$state" -o Dir::Cache::archives="$state/archives"
             -o Debug::NoLocking=1 -o APT::Sandbox::User=root)
  apt-get "${apt[@]}" update -qq
  apt-get "${apt[@]}" install -y -qq --download-only --no-install-recommends \
    "${arm64_sysroot_packages[@]}" >/dev/null
  local deb control
  control=$(mktemp -d)
  for deb in "$state"/archives/*.deb; do
    dpkg-deb -x "$deb" "$root"
    # dpkg-shlibdeps takes the sysroot for a package being built (it has a
    # DEBIAN/), and finds the dependencies of its libraries here.
    rm -rf "${control:?}"/*
    dpkg-deb -e "$deb" "$control"
    for f in symbols shlibs; do
      if [ -f "$control/$f" ]; then cat "$control/$f" >>"$root/DEBIAN/$f"; fi
    done
  done
  rm -rf "$control" "$state/archives"
  # Absolute links (the loader's, some libraries') must point inside the
  # sysroot, for the linker and for qemu-user alike.
  local link target
  while IFS= read -r link; do
    target=$(readlink "$link")
    ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$root$target")" "$link"
  done < <(find "$root" -type l -lname '/*')
  echo "${arm64_sysroot_packages[*]}" >"$stamp"
}

for t in "${wanted[@]}"; do
  if [ "$t" = arm64 ]; then
    make_arm64_sysroot "$(realpath -m "${AGENT_ARM64_SYSROOT:-build-arm64/sysroot}")"
    break
  fi
done
