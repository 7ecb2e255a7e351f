#!/usr/bin/env bash
# Builds a static libxcrypt for mips-linux-gnu from Debian's source package.
# Usage: xcrypt-mips.sh OUTDIR   (OUTDIR/lib/libcrypt.a, OUTDIR/include/crypt.h)
#        xcrypt-mips.sh --source-entry   (prints the deb-src line it would use)
# The result is cached: a finished OUTDIR is left alone.
set -euo pipefail

# The deb-src line for the sources, from the machine's own apt configuration
# as apt itself reads it (sources.list and sources.list.d, one-line and deb822
# forms): the URI and suite of the first "deb" entry for main whose release
# is Debian's own, or of the first "deb" entry for main when apt knows no
# such release (its lists not fetched yet, say).
main_entries() { # [--no-release-info]: "URI SUITE ORIGIN LABEL" lines in apt's order
    local target component rest
    apt-get indextargets "$@" --format '$(TARGET_OF) $(COMPONENT) $(REPO_URI) $(RELEASE) $(ORIGIN) $(LABEL)' \
        'Created-By: Packages' |
        while read -r target component rest; do
            if [ "$target" = deb ] && [ "$component" = main ]; then echo "$rest"; fi
        done
}

source_entry() {
    local uri suite origin label chosen=
    while read -r uri suite origin label; do
        if [ "$origin" = Debian ] && [ "$label" = Debian ]; then
            chosen="$uri $suite"
            break
        fi
    done < <(main_entries)
    if [ -z "$chosen" ]; then
        read -r uri suite _ < <(main_entries --no-release-info) || true
        [ -n "${uri:-}" ] && chosen="$uri $suite"
    fi
    if [ -z "$chosen" ]; then
        echo "xcrypt-mips.sh: apt's configuration has no \"deb\" entry for main to take the sources from" >&2
        return 1
    fi
    echo "deb-src $chosen main"
}

if [ "${1:-}" = --source-entry ]; then
    source_entry
    exit
fi

out=$(realpath -m "${1:?usage: $0 OUTDIR}")
[ -f "$out/lib/libcrypt.a" ] && [ -f "$out/include/crypt.h" ] && exit 0

work="$out.work"
rm -rf "$work"
mkdir -p "$work/lists/partial" "$work/cache/archives/partial"

# A private source list and state, so the host's apt setup stays as it is.
source_entry >"$work/sources.list"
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
