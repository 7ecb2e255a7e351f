#!/usr/bin/env bash
# Code size of the library's path, user, process and name routines on the
# device (MIPS objects of the release build), and of the static libcrypt
# that the password check brings in.
set -euo pipefail
cd "$(dirname "$0")/.."
objs=build/mips/CMakeFiles/kx_lib.dir/src/lib
size=mips-linux-gnu-size
[ -d "$objs" ] || { echo "no MIPS build (make mips)"; exit 1; }
total=0
printf '%-14s %8s\n' object text
for f in paths modes makedir filetree mounts terminal users procs signals kernel inet; do
  o="$objs/$f.cpp.o"
  [ -f "$o" ] || continue
  t=$($size "$o" | awk 'NR==2 {print $1}')
  total=$((total + t))
  printf '%-14s %8d\n' "$f" "$t"
done
printf '%-14s %8d\n' total "$total"
if [ -f build/mips/xcrypt/lib/libcrypt.a ]; then
  printf '%-14s %8d\n' libcrypt.a "$($size -t build/mips/xcrypt/lib/libcrypt.a | awk 'END {print $1}')"
fi
