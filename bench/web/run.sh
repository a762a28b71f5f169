#!/bin/sh
# The page's engines beside the native ones: the interpreter benchmark
# programs on the page's quarnrun (as Interpret runs it, with a step budget,
# and without one) and compute.pl0 on the page's dosrun, each program's own
# run timed apart from loading, after a first run that is not counted: under
# node (pagerun.mjs) and in headless Chromium (chromerun.py), both through
# the page's worker; the native programs as whole processes with farm-bench.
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

# One command line three ways, one line each: the page's module under node
# and in Chromium, then the native program (farm-bench's figures in ms); in a
# subshell, so that its variables stay its own.
threeways() (
    printf "node     "
    node "$here/pagerun.mjs" "$page" . "$repeats" "$@" 2>&1 >/dev/null
    printf "Chromium "
    python3 "$here/chromerun.py" "$page" . "$repeats" "$@" 2>&1 >/dev/null
    printf "native   %s: " "$*"
    tool=$1
    shift
    farm-bench -n "$repeats" -- "$build/bin/$tool" "$@" 2>&1 |
        awk '/^A exit/ { status = $3 }
             /^A wall s/ { printf "status %s, median %.0f ms, min %.0f, max %.0f (%s whole processes)\n",
                                  status, $5 * 1000, $4 * 1000, $6 * 1000, n }
             /runs counted/ { n = $4; sub(/;/, "", n) }'
)

for program in primes_fib fib ackermann; do
    echo "== $program"
    threeways quarnrun "$program" -n 1000000000000
    threeways quarnrun "$program"
done
echo "== compute.exe"
threeways dosrun compute.exe
