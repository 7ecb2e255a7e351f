# What the shell benches share (sourced, not run by itself): our sh and dash
# run the same script in turn, and the medians of their times are compared.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
exe=${KESTRIX:-$here/build/host/kestrix}
[ -x "$exe" ] || { echo "shell bench: $exe not built"; exit 1; }
work=$(mktemp -d /tmp/kx-bench-shell.XXXXXX)
trap 'rm -rf "$work"' EXIT
ln -s "$exe" "$work/sh"
cd "$work"

# The same small environment for both shells.
run_shell() { env -i PATH=/usr/bin:/bin HOME="$work" "$@" >/dev/null; }

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# compare label goal runs script [args]: alternate ours and dash, print the
# median milliseconds of each and their ratio against the goal.
compare() {
    local label=$1 goal=$2 runs=$3 ours theirs
    shift 3
    : > "$work/t-ours"
    : > "$work/t-dash"
    for ((i = 0; i < runs; i++)); do
        for who in ours dash; do
            local shell=dash
            [ $who = ours ] && shell=$work/sh
            local start=$EPOCHREALTIME
            run_shell "$shell" "$@"
            local end=$EPOCHREALTIME
            awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f\n", (e - s) * 1000 }' >> "$work/t-$who"
        done
    done
    ours=$(median < "$work/t-ours")
    theirs=$(median < "$work/t-dash")
    awk -v l="$label" -v o="$ours" -v d="$theirs" -v g="$goal" -v n="$runs" 'BEGIN {
        printf "%s: ours %.1f ms, dash %.1f ms (medians of %d alternated runs), ratio %.2f (goal <= %s)\n",
            l, o, d, n, o / d, g }'
}

# peak label script: the largest resident size of each shell running
# script (medians of 5 alternated runs: page sharing makes single runs vary).
peak() {
    local label=$1 ours theirs
    shift
    : > "$work/m-ours"
    : > "$work/m-dash"
    for ((i = 0; i < 5; i++)); do
        /usr/bin/time -f %M env -i PATH=/usr/bin:/bin HOME="$work" "$work/sh" "$@" 2>&1 >/dev/null | tail -n 1 >> "$work/m-ours"
        /usr/bin/time -f %M env -i PATH=/usr/bin:/bin HOME="$work" dash "$@" 2>&1 >/dev/null | tail -n 1 >> "$work/m-dash"
    done
    ours=$(median < "$work/m-ours")
    theirs=$(median < "$work/m-dash")
    awk -v l="$label" -v o="$ours" -v d="$theirs" 'BEGIN {
        printf "%s peak memory: ours %d KiB, dash %d KiB (medians of 5), ratio %.2f (goal <= 1.0)\n", l, o, d, o / d }'
}
