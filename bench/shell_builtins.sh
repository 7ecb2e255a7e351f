#!/bin/bash
# The shell's own work, no program started: loops over words, case
# patterns, assignments and parameter expansions in nested loops, by our sh
# and by dash; the time ratio and the peak memory of both.
set -e
source "$(dirname "$0")/shell-lib.bash"
cat > script <<'SCRIPT'
words="alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho sigma tau upsilon phi chi psi omega"
list=
for w in $words; do list="$list $w-1 $w-2 $w-3"; done
set -- $list
count=
last=
for r in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25; do
    for round in 1 2 3 4 5 6 7 8 9 10; do
        for w in $list; do
            case $w in
            *-1) kind=first ;;
            a*|e*|i*|o*|u*) kind=vowel ;;
            *[mn]*) kind=nasal ;;
            *) kind=other ;;
            esac
            v=${w}_$kind
            x=${unset-default}${v+set}
            for k in a b; do
                last=$v$k$x
            done
            case $round in
            5) count=${count}x ;;
            esac
        done
    done
done
echo $last $# $count
SCRIPT
compare "built-ins only" 1.0 21 script
peak "built-ins only" script
