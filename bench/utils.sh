#!/usr/bin/env bash
# ls -l of a folder of 10,000 files and ps with 500 extra processes running,
# each against coreutils or procps on the same input.
set -euo pipefail
cd "$(dirname "$0")/.."

host=${KESTRIX:-build/host/kestrix}
[ -x "$host" ] || { echo "utils.sh: $host missing (make host)"; exit 1; }

work=$(mktemp -d /tmp/kx-bench-utils.XXXXXX)
sleepers=()
cleanup() {
    for p in "${sleepers[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
ln -s "$(realpath "$host")" "$work/ls"
ln -s "$(realpath "$host")" "$work/ps"

# Median seconds over the runs of several JSON files.
median() {
    python3 -c 'import json,statistics,sys
print(statistics.median(t for f in sys.argv[1:] for t in json.load(open(f))["results"][0]["times"]))' "$@"
}
ratio() { python3 -c 'import sys; print("%.2f" % (float(sys.argv[1]) / float(sys.argv[2])))' "$1" "$2"; }
ms() { python3 -c 'import sys; print("%.2f" % (float(sys.argv[1]) * 1000))' "$1"; }

run() { # json command: no shell in between, output thrown away
    hyperfine -N --style none --warmup 3 --runs 6 --output=null --export-json "$1" "$2" >/dev/null 2>&1
}

# Ours against the peer in 4 rounds that alternate (24 runs each), so that a
# change in the machine's load falls on both.
compare() { # name ours theirs
    for round in 1 2 3 4; do
        run "$work/kx-$1-$round.json" "$2"
        run "$work/peer-$1-$round.json" "$3"
    done
}

report() { # label name peer
    local k g
    k=$(median "$work/kx-$2"-*.json)
    g=$(median "$work/peer-$2"-*.json)
    echo "$1"
    printf '  %-10s %9s ms\n' kestrix "$(ms "$k")" "$3" "$(ms "$g")"
    echo "  ratio kestrix/$3 $(ratio "$k" "$g")"
}

dir=$work/files
mkdir "$dir"
(cd "$dir" && seq -f 'file%05g' 1 10000 | xargs touch)
compare ls "$work/ls -l $dir" "/bin/ls -l $dir"
report "ls -l of 10,000 files (median)" ls coreutils

for _ in $(seq 500); do
    sleep 600 &
    sleepers+=("$!")
done
# procps' closest listing: the same columns for every process.
compare ps "$work/ps" "/bin/ps -eo pid,user,rss,stat,args"
report "ps with 500 extra processes (median)" ps procps
