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
#
# Safe to run again: it installs only what is missing, and does nothing (not
# even apt-get update) when everything is there.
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
bench    libnghttp2-dev        HTTP/2 in the benchmark backend
bench    openssl               the benchmarks make their CA and certificate
bench    strace                system calls per post
bench    iproute2              the fleet run counts connections with ss
bench    gnuplot-nox           the plot of the fleet run
format   git                   lists the sources
format   clang-format          the checked-in style
tidy     clang-tidy-19         static checks; 19 is the first packaged one that sees std::expected
debian13 debootstrap           makes the Debian 13 chroot; what is tested there installs inside it
debian13 debian-archive-keyring  checks the signature of the Debian 13 archive
EOF
)

# The tiers each tier builds on.
declare -A base=([test]=run [package]=run [fuzz]=run [bench]=run [tidy]=run [run]= [format]= [debian13]=)

usage() {
  echo "usage: $0 [run|test|package|fuzz|bench|format|tidy|debian13]..." >&2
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
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}"
# Another install may hold dpkg's lock (two make targets at once, or the
# host's own updates): wait for it rather than fail.
lock=(-o DPkg::Lock::Timeout=600)
$sudo apt-get "${lock[@]}" update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get "${lock[@]}" install -y -qq --no-install-recommends "${missing[@]}"
