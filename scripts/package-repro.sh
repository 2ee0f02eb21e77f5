#!/usr/bin/env bash
# Checks that the Debian package is reproducible: builds it twice from the
# committed HEAD (make package-deb: the agent and its package, no tests), in
# two clones at different paths, one after the other (so at different times,
# the files of each clone checked out at its own time), the first under
# umask 022 and the second under umask 077, then compares the two .deb files
# byte for byte, and the two debug symbols packages (.ddeb) too. On a difference it shows what differs (diffoscope when it
# is installed, else the listings of both) and exits with status 1.
#   scripts/package-repro.sh [build-dir] [REFERENCE.deb]   (default build-repro)
# With REFERENCE.deb (the package make package built in this tree, from
# HEAD, under the caller's umask, which must not be 077) the first build is
# that one: only the second clone is built, at its other path and under
# umask 077, and compared with it. CI does that, having just built the
# package anyway.
set -euo pipefail
out=${1:-build-repro}
reference=${2:-}
src=$(git rev-parse --show-toplevel)
commit=$(git -C "$src" rev-parse HEAD)
if [ -n "$(git -C "$src" status --porcelain --untracked-files=no)" ]; then
  echo "package-repro: uncommitted changes are not in the clones; building $commit" >&2
fi
rm -rf "$out"
mkdir -p "$out"
out=$(cd "$out" && pwd)

# build NAME UMASK CLONE: the package of a fresh clone, under that umask;
# its output goes to $out/NAME.log, shown when it fails.
build() {
  local log=$out/$1.log
  if ! (
    umask "$2"
    git clone -q --no-checkout "$src" "$3"
    git -C "$3" checkout -q "$commit"
    make -C "$3" package-deb
  ) >"$log" 2>&1; then
    cat "$log" >&2
    echo "package-repro: the $1 build failed" >&2
    exit 1
  fi
  local debs=("$3"/build-release/*.deb)
  [ -f "${debs[0]}" ] || { echo "package-repro: the $1 build made no .deb" >&2; exit 1; }
  echo "${debs[0]}"
}

# The debug symbols package beside a .deb.
ddeb() {
  local found=("$(dirname "$1")"/*.ddeb)
  [ -f "${found[0]}" ] || { echo "package-repro: no .ddeb beside $1" >&2; exit 1; }
  echo "${found[0]}"
}

start=$SECONDS
if [ -n "$reference" ]; then
  [ -f "$reference" ] || { echo "package-repro: no package $reference" >&2; exit 1; }
  if [ "$(umask)" = 0077 ]; then
    echo "package-repro: $reference was made under umask 077, the second build's" >&2
    exit 1
  fi
  first=$(cd "$(dirname "$reference")" && pwd)/$(basename "$reference")
  second=$(build second 077 "$out/second-clone/src/agent")
  echo "package-repro: one more build of ${commit:0:7} in $((SECONDS - start)) s"
else
  first=$(build first 022 "$out/first/agent")
  second=$(build second 077 "$out/second-clone/src/agent")
  echo "package-repro: two builds of ${commit:0:7} in $((SECONDS - start)) s"
fi

if cmp "$(ddeb "$first")" "$(ddeb "$second")"; then
  echo "package-repro: $(basename "$(ddeb "$first")") is the same bytes from both builds"
else
  echo "package-repro: the two debug symbols packages differ" >&2
  first=$(ddeb "$first")
  second=$(ddeb "$second")
fi
if cmp "$first" "$second"; then
  echo "package-repro: $(basename "$first") is the same bytes from both builds" \
    "($(sha256sum <"$first" | cut -c1-16))"
  exit 0
fi

echo "package-repro: the two packages differ" >&2
if command -v diffoscope >/dev/null; then
  diffoscope "$first" "$second" >&2 || true
else
  # What tells the usual causes apart: the ar members (times, modes), the
  # entries of data.tar (times, modes, sizes) and the control files.
  for what in "ar tv" "dpkg-deb -c" "dpkg-deb -I"; do
    diff <($what "$first") <($what "$second") >&2 && echo "same: $what" >&2 || true
  done
  for f in "$first" "$second"; do
    rm -rf "$f.x" && mkdir "$f.x" && dpkg-deb -x "$f" "$f.x"
  done
  diff <(cd "$first.x" && find . -type f -exec sha256sum {} + | sort -k2) \
    <(cd "$second.x" && find . -type f -exec sha256sum {} + | sort -k2) >&2 \
    && echo "same: the files inside" >&2 || true
fi
exit 1
