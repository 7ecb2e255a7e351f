#!/usr/bin/env bash
# Builds a static libxcrypt for mips-linux-gnu from Debian's source package.
# Usage: xcrypt-mips.sh OUTDIR   (OUTDIR/lib/libcrypt.a, OUTDIR/include/crypt.h)
# The result is cached: a finished OUTDIR is left alone.
set -euo pipefail

out=$(realpath -m "${1:?usage: $0 OUTDIR}")
[ -f "$out/lib/libcrypt.a" ] && [ -f "$out/include/crypt.h" ] && exit 0

work="$out.work"
rm -rf "$work"
mkdir -p "$work/lists/partial" "$work/cache/archives/partial"

# A private source list and state, so the host's apt setup stays as it is.
echo "deb-src http://deb.debian.org/debian bookworm main" > "$work/sources.list"
apt_opts=(-o "Dir::Etc::SourceList=$work/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
          -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache" -qq)
apt-get "${apt_opts[@]}" update
(cd "$work" && apt-get "${apt_opts[@]}" source --download-only libxcrypt >/dev/null 2>&1)
(cd "$work" && dpkg-source -x --no-check libxcrypt_*.dsc src >/dev/null)

(cd "$work/src" && ./autogen.sh >/dev/null 2>&1)
mkdir -p "$work/build"
(cd "$work/build" &&
  ../src/configure --host=mips-linux-gnu --enable-static --disable-shared \
    --enable-obsolete-api=no --enable-hashes=strong,glibc --prefix="$out" >/dev/null &&
  make -j"$(nproc)" >/dev/null &&
  make install-exec install-nodist_includeHEADERS >/dev/null)

[ -f "$out/lib/libcrypt.a" ] || { echo "libxcrypt for MIPS was not built" >&2; exit 1; }
rm -rf "$work"
