#!/usr/bin/env bash
# ls -l of a folder of 10,000 files and ps with 500 extra processes running,
# each against coreutils or procps on the same input.
set -euo pipefail
cd "$(dirname "$0")/.."

host=build/host/kestrix
[ -x "$host" ] || { echo "utils.sh: $host missing (make host)"; exit 1; }

work=$(mktemp -d /tmp/kx-bench-utils.XXXXXX)
sleepers=()
cleanup() {
    for p in "${sleepers[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
ln -s "$PWD/$host" "$work/ls"
ln -s "$PWD/$host" "$work/ps"

median() {
    python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["median"])' "$1"
}
ratio() { python3 -c 'import sys; print("%.2f" % (float(sys.argv[1]) / float(sys.argv[2])))' "$1" "$2"; }
ms() { python3 -c 'import sys; print("%.2f" % (float(sys.argv[1]) * 1000))' "$1"; }

run() { # json command...: no shell in between, output thrown away
    local json=$1
    shift
    hyperfine -N --style none --warmup 3 --min-runs 20 --output=null --export-json "$json" "$@" \
        >/dev/null 2>&1
}

report() { # label ours.json theirs.json peer
    local k g
    k=$(median "$2")
    g=$(median "$3")
    echo "$1"
    printf '  %-10s %9s ms\n' kestrix "$(ms "$k")" "$4" "$(ms "$g")"
    echo "  ratio kestrix/$4 $(ratio "$k" "$g")"
}

dir=$work/files
mkdir "$dir"
(cd "$dir" && seq -f 'file%05g' 1 10000 | xargs touch)
run "$work/kx-ls.json" "$work/ls -l $dir"
run "$work/gnu-ls.json" "/bin/ls -l $dir"
report "ls -l of 10,000 files (median)" "$work/kx-ls.json" "$work/gnu-ls.json" "coreutils"

for _ in $(seq 500); do
    sleep 600 &
    sleepers+=("$!")
done
run "$work/kx-ps.json" "$work/ps"
# procps' closest listing: the same columns for every process.
run "$work/procps-ps.json" "/bin/ps -eo pid,user,rss,stat,args"
report "ps with 500 extra processes (median)" "$work/kx-ps.json" "$work/procps-ps.json" procps
