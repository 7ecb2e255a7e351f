#!/usr/bin/env bash
# Start-up of a command, the copy speed of cat, and the executable's size,
# against coreutils where it has a peer.
set -euo pipefail
cd "$(dirname "$0")/.."

host=${KESTRIX:-build/host/kestrix}
mips=build/mips/kestrix
[ -x "$host" ] || { echo "core.sh: $host missing (make host)"; exit 1; }

work=$(mktemp -d /tmp/kx-bench-core.XXXXXX)
trap 'rm -rf "$work"' EXIT
ln -s "$(realpath "$host")" "$work/true"
ln -s "$(realpath "$host")" "$work/cat"

# Median seconds of one command (the machine may be busy), from hyperfine's JSON.
mean() {
    python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["median"])' "$1"
}
# Median seconds over the runs of several JSON files.
median_of() {
    python3 -c 'import json,statistics,sys
print(statistics.median(t for f in sys.argv[1:] for t in json.load(open(f))["results"][0]["times"]))' "$@"
}
ratio() { python3 -c 'import sys; print("%.2f" % (float(sys.argv[1]) / float(sys.argv[2])))' "$1" "$2"; }
ms() { python3 -c 'import sys; print("%.3f" % (float(sys.argv[1]) * 1000))' "$1"; }

run() { # json runs command: no shell in between, so only the command is timed
    hyperfine -N --style none --warmup 20 --runs "$2" --export-json "$1" "$3" >/dev/null 2>&1
}

# 1000 start-ups of each, in rounds that alternate, so that a change in the
# machine's load falls on both.
echo "start-up to exit of true (median of 1000 start-ups, in 5 alternating rounds)"
for round in 1 2 3 4 5; do
    run "$work/kx-true-$round.json" 200 "$work/true"
    run "$work/gnu-true-$round.json" 200 /bin/true
done
kt=$(median_of "$work"/kx-true-*.json)
gt=$(median_of "$work"/gnu-true-*.json)
echo "  kestrix true   $(ms "$kt") ms"
echo "  coreutils true $(ms "$gt") ms"
echo "  ratio kestrix/coreutils $(ratio "$kt" "$gt")"

echo "cat of a 256 MiB file into a pipe (median of 10 runs, file in the page cache)"
big=$work/big
head -c $((256 << 20)) /dev/urandom >"$big"
cat "$big" >/dev/null
hyperfine --style none --warmup 2 --runs 10 --export-json "$work/kx-cat.json" \
    "'$work/cat' '$big' | /bin/cat >/dev/null" >/dev/null 2>&1
hyperfine --style none --warmup 2 --runs 10 --export-json "$work/gnu-cat.json" \
    "/bin/cat '$big' | /bin/cat >/dev/null" >/dev/null 2>&1
kc=$(mean "$work/kx-cat.json"); gc=$(mean "$work/gnu-cat.json")
echo "  kestrix cat    $(ms "$kc") ms ($(python3 -c "print('%.0f' % (256 / $kc))") MiB/s)"
echo "  coreutils cat  $(ms "$gc") ms ($(python3 -c "print('%.0f' % (256 / $gc))") MiB/s)"
echo "  ratio kestrix/coreutils $(ratio "$kc" "$gc")"

echo "stripped size of the executable"
strip -o "$work/host.stripped" "$host"
linking=dynamic
file -L "$host" | grep -q 'statically linked' && linking=static
echo "  host (x86-64, $linking)       $(stat -c %s "$work/host.stripped") bytes"
if [ -x "$mips" ]; then
    mips-linux-gnu-strip -o "$work/mips.stripped" "$mips"
    echo "  MIPS (32-bit BE, static)    $(stat -c %s "$work/mips.stripped") bytes"
else
    echo "  MIPS: $mips missing (make mips)"
fi
