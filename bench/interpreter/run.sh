#!/bin/sh
# Builds and runs the interpreter benchmark: switch-loop baseline, fast
# engine, JIT and C side by side in one process, with times, instructions per
# second and ratios, and for the call benchmarks the C that writes every cell
# the machine writes (the bound for the JIT); then whole processes, quarnrun
# against the C version.
#   bench/interpreter/run.sh [BUILD-FOLDER] [REPEATS]
set -e
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
[ -d "$build" ] || cmake -S "$here/../.." -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target interpbench quarnrun >/dev/null
"$build/bench/interpbench" "$here" "${2:-3}"
echo
exec "$build/bench/interpbench" --processes "$build/bin/quarnrun" "$here" "${2:-7}"
