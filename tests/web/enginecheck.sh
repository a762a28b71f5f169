#!/bin/sh
# The page's WebAssembly translation of the interpreter against its reference
# engine, under node: every program of examples/, of the program table
# (tests/programs) and of the corpus beside the checkout when it is there,
# compiled by the native stages, each with its input, and the programs and
# code files of tests/web/runs; then random code for SECONDS.
#   tests/web/enginecheck.sh CHECK.js NATIVE-BIN [SECONDS] [SEED]
set -e
check=$1
bin=$(cd "$2" && pwd)
seconds=${3:-20}
seed=${4:-1}
root=$(cd "$(dirname "$0")/../.." && pwd)
corpus=${QUARN_CORPUS:-$root/../shared/corpus}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
set --
for source in "$root"/examples/*.pl0 "$root"/tests/programs/*/*.pl0 "$corpus"/ours/*.pl0 "$root"/tests/web/runs/*.pl0; do
    [ -f "$source" ] || continue
    dir=$(dirname "$source")
    name=$(basename "$source" .pl0)
    mkdir -p "$work/$name" && cp "$source" "$work/$name/"
    (cd "$work/$name" && "$bin/quarnlex" "$name" && "$bin/quarnsyn" "$name") >/dev/null 2>&1 || continue
    set -- "$@" "$work/$name/$name.cod"
    for input in "$dir/$name.in" "$dir/../expected/$name.in"; do
        if [ -f "$input" ]; then set -- "$@" "$input"; break; fi
    done
done
# Code the translation of straight runs once got wrong: a run whose stack
# writes overwrite the static link it follows, jumps and calls below 0
# (many_slices.pl0 runs through many of the budget's slices).
for code in "$root"/tests/web/runs/*.cod; do
    set -- "$@" "$code"
done
exec node "$check" "$seconds" "$seed" "$@"
