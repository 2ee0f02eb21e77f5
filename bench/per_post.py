#!/usr/bin/env python3
"""Where the instructions of a post go: the inclusive cost of each function
(callgrind_annotate --inclusive=yes) in the long window's callgrind file
minus that in the short one's, over the posts between them.

  bench/per_post.py DIR TRANSPORT [N [MATCH]]

DIR holds what bench/instructions.sh keeps with INSTR_KEEP
(callgrind.TRANSPORT.short, .long and their .posts); prints the N (40)
costliest functions a post, or of those whose line holds MATCH (such as
"/agent]", the agent's own functions)."""
import re
import subprocess
import sys

LINE = re.compile(r"^\s*([\d,]+)\s+\([\s\d.]+%\)\s+(.*?)\s*$")


def inclusive(path):
    text = subprocess.run(
        ["callgrind_annotate", "--inclusive=yes", "--threshold=100", path],
        check=True, capture_output=True, text=True).stdout
    costs = {}
    for line in text.splitlines():
        m = LINE.match(line)
        if m and "PROGRAM TOTALS" not in m.group(2):
            name = m.group(2)
            costs[name] = costs.get(name, 0) + int(m.group(1).replace(",", ""))
    return costs


def posts(path):
    with open(path) as f:
        return int(f.read().split()[1])


def main():
    if len(sys.argv) not in (3, 4, 5):
        sys.exit(__doc__)
    d, t = sys.argv[1], sys.argv[2]
    top = int(sys.argv[3]) if len(sys.argv) >= 4 else 40
    match = sys.argv[4] if len(sys.argv) == 5 else ""
    short, long = (f"{d}/callgrind.{t}.{w}" for w in ("short", "long"))
    n = posts(long + ".posts") - posts(short + ".posts")
    a, b = inclusive(short), inclusive(long)
    per = sorted(((b.get(k, 0) - a.get(k, 0)) / n, k) for k in b if match in k)
    per.reverse()
    print(f"{n} posts between the windows; inclusive instructions a post")
    for cost, name in per[:top]:
        print(f"{cost:10,.0f}  {name}")


main()
