#!/bin/sh
# The page's engines beside the native ones: the interpreter benchmark
# programs on the page's quarnrun (as Interpret runs it, with a step budget,
# which takes the watched reference engine; and without one, the fast engine)
# and compute.pl0 on the page's dosrun, each program's own run timed under
# node apart from loading (pagerun.mjs); the native programs as whole
# processes, paired with farm-bench.
#   bench/web/run.sh [BUILD-FOLDER] [REPEATS]
set -e
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
repeats=${2:-5}
page=$build/web/index.html
[ -f "$page" ] || { echo "run.sh: no page at $page: make web first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$here"/../interpreter/*.cod "$here"/../dosrun/compute.pl0 "$work"
cd "$work"
"$build/bin/quarn" compute -q >/dev/null
for program in primes_fib fib ackermann; do
    echo "== $program"
    node "$here/pagerun.mjs" "$page" . "$repeats" quarnrun "$program" -n 1000000000000 2>&1 >/dev/null
    node "$here/pagerun.mjs" "$page" . "$repeats" quarnrun "$program" 2>&1 >/dev/null
    printf "native quarnrun %s -n 1000000000000: " "$program"
    farm-bench -n "$repeats" -- "$build/bin/quarnrun" "$program" -n 1000000000000 2>&1 | grep "A wall s"
    printf "native quarnrun %s: " "$program"
    farm-bench -n "$repeats" -- "$build/bin/quarnrun" "$program" 2>&1 | grep "A wall s"
done
echo "== compute.exe"
node "$here/pagerun.mjs" "$page" . "$repeats" dosrun compute.exe 2>&1 >/dev/null
printf "native dosrun compute.exe: "
farm-bench -n "$repeats" -- "$build/bin/dosrun" compute.exe 2>&1 | grep "A wall s"
