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
# even apt-get update) when everything is there.
#
# It does what apt does for an install and no more: a -dev package needs its
# library at exactly its own version, and the archive keeps only the newest,
# so on a host behind on its updates the libraries the new packages need
# (libcurl4 for libcurl4-openssl-dev, and curl with it) are brought up to
# the archive's version of the same release, and named in one line. It never
# removes or downgrades a package, never takes one from another release
# (backports, a third party's archive) or another architecture: a plan that
# would stops before anything changes, and the install itself runs with
# --no-remove, so that a plan changed meanwhile by another apt run cannot
# remove one either. "This release" is Debian's own archive (origin Debian)
# for the host's codename and VERSION_ID in os-release (AGENT_DEPS_OS_RELEASE
# names another file, for a chroot or a test); a host whose os-release names
# no codename takes nothing. AGENT_DEPS_NO_UPGRADE=1 stops on an upgrade too,
# for an operator who wants no package of the host changed.
#
# Not root, it installs through sudo (without a password, or with one typed
# at a terminal); apt's and dpkg's output goes to AGENT_DEPS_LOG
# (build/install.log), whose last lines a failure shows.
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
# which qemu-user runs the binaries; and base-files, whose os-release names
# the release the package is built for (its ~debNu1).
arm64_sysroot_packages=(libc6-dev libstdc++-12-dev libcurl4-openssl-dev libssl-dev libyaml-cpp-dev
                        nlohmann-json3-dev libgtest-dev libgmock-dev libnghttp2-dev base-files)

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

# apt's and dpkg's own output goes to this log; a failure shows its end.
log=${AGENT_DEPS_LOG:-build/install.log}
# Another install may hold dpkg's lock (two make targets at once, or the
# host's own updates): wait for it rather than fail.
lock=(-o DPkg::Lock::Timeout=600)

# fail WHAT: the end of the log, and stop.
fail() {
  echo "install-deps: $1 failed; the last lines of $log:" >&2
  tail -n 25 "$log" | sed 's/^/  /' >&2
  exit 1
}

# os_field NAME: the value of NAME in the host's os-release (read, never
# sourced: it is only data), quotes taken off; empty when it is not there.
os_release=${AGENT_DEPS_OS_RELEASE:-/etc/os-release}
[ -n "${AGENT_DEPS_OS_RELEASE:-}" ] || [ -r "$os_release" ] || os_release=/usr/lib/os-release
os_field() {
  sed -n "s/^$1=//p" "$os_release" 2>/dev/null | head -n 1 | sed -e 's/^["'\'']//' -e 's/["'\'']$//'
}

# our_archives RELEASE CODENAME: from `apt-cache policy` (on standard
# input), the archives of this Debian release as apt's plan names them
# (LABEL:VERSION/SUITE, or LABEL:SUITE for one with no version), one a line.
# An archive is this release's when its origin is Debian, its label Debian
# or Debian-Security, its codename CODENAME, CODENAME-updates or
# CODENAME-security, and its version RELEASE, a point release of it or
# RELEASE-updates (none at all when RELEASE is empty: testing). Backports
# (origin Debian Backports), another release and a third party's archive
# (whatever it calls its version) are not. A name that a foreign archive
# shares with one of ours is not ours either: the plan cannot tell them
# apart.
our_archives() {
  awk -v release="$1" -v codename="$2" '
    /^ *release / {
      sub(/^ *release /, "")
      delete f
      n = split($0, parts, ",")
      for (i = 1; i <= n; i++) {
        eq = index(parts[i], "=")
        if (eq) f[substr(parts[i], 1, eq - 1)] = substr(parts[i], eq + 1)
      }
      if (f["a"] == "" || f["a"] == "now") next
      name = (f["l"] != "" ? f["l"] ":" : "") (f["v"] != "" ? f["v"] "/" : "") f["a"]
      version_ok = release == "" ? f["v"] == "" : f["v"] ~ ("^" release "(\\.[0-9]+|-updates)?$")
      mine = codename != "" && f["o"] == "Debian" && (f["l"] == "Debian" || f["l"] == "Debian-Security") &&
             (f["n"] == codename || f["n"] == codename "-updates" || f["n"] == codename "-security") &&
             version_ok
      if (!mine) foreign[name] = 1
      else ours[name] = 1
    }
    END { for (name in ours) if (!(name in foreign)) print name }'
}

# classify ARCH: each line of an `apt-get -s install` plan (on standard
# input) that changes the machine, as one of
#   new NAME VERSION | change NAME OLD NEW | remove NAME VERSION
#   elsewhere NAME VERSION ARCHIVES | foreign NAME ARCH
# A package is from this release when one of the archives that carry its
# version is among AGENT_OURS (our_archives, one a line).
classify() {
  AGENT_OURS="$ours" awk -v native="$1" '
    BEGIN { n = split(ENVIRON["AGENT_OURS"], names, "\n"); for (i = 1; i <= n; i++) ours[names[i]] = 1 }
    function from_ours(list,   n, i, parts) {
      n = split(list, parts, ", ")
      for (i = 1; i <= n; i++) if (parts[i] in ours) return 1
      return 0
    }
    /^(Remv|Purg) / { gsub(/[][]/, "", $3); print "remove " $2 " " $3; next }
    /^Inst / {
      old = ""
      if ($3 ~ /^\[/) { old = $3; gsub(/[][]/, "", old) }
      if (!match($0, /\([^ ]+ .* \[[^]]+\]\)/)) { print "elsewhere " $2 " ? unknown"; next }
      inner = substr($0, RSTART + 1, RLENGTH - 2)
      version = inner; sub(/ .*/, "", version)
      arch = inner; sub(/.*\[/, "", arch); sub(/\]$/, "", arch)
      list = inner; sub(/^[^ ]+ /, "", list); sub(/ \[[^]]+\]$/, "", list)
      if (arch != native && arch != "all") print "foreign " $2 " " arch
      else if (!from_ours(list)) print "elsewhere " $2 " " version " " list
      else if (old == "") print "new " $2 " " version
      else print "change " $2 " " old " " version
    }'
}

# unread WHAT: apt's plan could not be read whole; nothing is installed.
unread() {
  echo "install-deps: $1 failed, so the install's plan cannot be checked; nothing was installed." >&2
  exit 1
}

if [ ${#missing[@]} -gt 0 ]; then
  what="the ${tiers[*]} tier"
  [ ${#tiers[@]} -eq 1 ] || what+=s
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    # Root, or sudo: without a password, or with one typed at a terminal.
    if command -v sudo >/dev/null && { sudo -n true 2>/dev/null || { [ -t 0 ] && sudo -v; }; }; then
      sudo=(sudo)
    else
      echo "install-deps: $what needs ${#missing[@]} packages, and installing them needs root or sudo:" \
        "run again as root or with sudo, or have them installed first:" \
        "apt-get install --no-install-recommends ${missing[*]}" >&2
      exit 1
    fi
  fi
  mkdir -p "$(dirname "$log")" 2>/dev/null && : >>"$log" 2>/dev/null || log=$(mktemp -t agent-install.XXXXXX)
  echo "== $(date -u '+%F %T') installing $what: ${missing[*]}" >>"$log"
  echo "==> installing $what: ${#missing[@]} packages (apt's output: $log)"
  # debconf reads its frontend from the environment, which sudo resets.
  apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "${lock[@]}")
  "${apt[@]}" update -q >>"$log" 2>&1 || fail "apt-get update"
  plan=$(LC_ALL=C apt-get "${lock[@]}" -s install --no-install-recommends "${missing[@]}" 2>>"$log") ||
    fail "planning the install (apt-get -s install)"
  ours=$(LC_ALL=C apt-cache policy 2>>"$log" | our_archives "$(os_field VERSION_ID)" "$(os_field VERSION_CODENAME)") ||
    unread "reading apt's archives (apt-cache policy)"
  classified=$(classify "$(dpkg --print-architecture)" <<<"$plan") || unread "reading apt's plan"
  # Every line of the plan that changes the machine is judged, or none is.
  changes=$(grep -cE '^(Inst|Remv|Purg) ' <<<"$plan" || true)
  [ "$(grep -c . <<<"$classified" || true)" = "$changes" ] || unread "reading apt's plan (a line left out)"
  upgraded=()
  refused=()
  while read -r kind name a b c; do
    case $kind in
      change)
        if dpkg --compare-versions "$b" lt "$a"; then
          refused+=("  downgrade $name $a -> $b")
        elif [ "${AGENT_DEPS_NO_UPGRADE:-0}" = 1 ]; then
          refused+=("  upgrade   $name $a -> $b")
        else
          upgraded+=("$name $a → $b")
        fi ;;
      remove) refused+=("  remove    $name $a") ;;
      elsewhere) refused+=("  take      $name $a from another release or archive ($b${c:+ $c})") ;;
      foreign) refused+=("  take      $name from another architecture ($a)") ;;
    esac
  done <<<"$classified"
  if [ ${#refused[@]} -gt 0 ]; then
    {
      echo "install-deps: installing $what would also change packages this host already has:"
      printf '%s\n' "${refused[@]}"
      echo "install-deps: nothing was installed."
      if printf '%s\n' "${refused[@]}" | grep -qv '^  upgrade '; then
        echo "This script never removes or downgrades a package, nor takes one from another release,"
        echo "a third party's archive or another architecture. Look at \`apt-get -s install ${missing[*]}\`, settle it by hand, then run again."
      else
        echo "AGENT_DEPS_NO_UPGRADE=1 keeps every package of the host as it is: bring the host up to"
        echo "date first (apt-get upgrade), or run again without it to let this install upgrade them."
      fi
    } >&2
    exit 1
  fi
  # The plan was read before the wait for dpkg's lock: --no-remove holds the
  # rule on whatever apt plans by the time it runs.
  "${apt[@]}" install -y -q --no-remove --no-install-recommends "${missing[@]}" >>"$log" 2>&1 ||
    fail "apt-get install"
  if [ ${#upgraded[@]} -gt 0 ]; then
    echo "    also upgraded: $(printf '%s\n' "${upgraded[@]}" | paste -sd, | sed 's/,/, /g')"
  fi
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
