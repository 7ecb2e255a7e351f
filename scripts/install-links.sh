#!/bin/sh
# Installs one symbolic link per command into the folder of its install
# class, read from the command table itself.
set -eu
root=${1:-/}
table=$(dirname "$0")/../src/core/applets.cpp
mkdir -p "$root/bin" "$root/sbin" "$root/usr/bin" "$root/usr/sbin"
sed -n 's/^ *{"\([^"]*\)", [a-z_]*, row_flags(\([0-4]\), [a-z_]*)},$/\2 \1/p' "$table" |
while read -r class name; do
    case $class in
    0) dir=; target=bin/kestrix ;;
    1) dir=bin; target=kestrix ;;
    2) dir=sbin; target=../bin/kestrix ;;
    3) dir=usr/bin; target=../../bin/kestrix ;;
    4) dir=usr/sbin; target=../../bin/kestrix ;;
    esac
    [ "$name" = kestrix ] && continue
    ln -sfn "$target" "$root/$dir/$name"
done
