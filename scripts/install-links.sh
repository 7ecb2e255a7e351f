#!/bin/sh
# Installs one symbolic link per command into the folder of its install
# class. ROOT is the installation's root; LIST is the install list the build
# makes from the command list (build/<kind>/install-links.list). Nothing is
# linked unless the whole list reads right.
set -eu
die() {
    echo "install-links.sh: $*" >&2
    exit 1
}
[ $# -eq 2 ] || die "usage: install-links.sh ROOT LIST"
root=$1
list=$2
[ -f "$list" ] || die "$list: no install list (build first)"
[ -s "$list" ] || die "$list: the install list is empty"

links=
count=0
rows=0
while read -r word class name rest; do
    case $word in
    link)
        case $class in
        [0-4]) ;;
        *) die "$list: bad install class: $word $class $name $rest" ;;
        esac
        case $name in
        \"?*\") name=${name#\"} name=${name%\"} ;;
        *) die "$list: bad command name: $word $class $name $rest" ;;
        esac
        case $name in
        */* | *\"* | . | ..) die "$list: bad command name: $name" ;;
        esac
        [ -z "$rest" ] || die "$list: bad line: $word $class \"$name\" $rest"
        links="$links$class $name
"
        count=$((count + 1))
        ;;
    row)
        [ -z "$class" ] || die "$list: bad line: $word $class $name $rest"
        rows=$((rows + 1))
        ;;
    '') ;;
    *) die "$list: bad line: $word $class $name $rest" ;;
    esac
done <"$list"
[ "$rows" -gt 0 ] || die "$list: lists no command"
[ "$count" -eq "$rows" ] || die "$list: $count links for $rows commands"

mkdir -p "$root/bin" "$root/sbin" "$root/usr/bin" "$root/usr/sbin"
printf '%s' "$links" | while read -r class name; do
    case $class in
    0) dir=. target=bin/kestrix ;;
    1) dir=bin target=kestrix ;;
    2) dir=sbin target=../bin/kestrix ;;
    3) dir=usr/bin target=../../bin/kestrix ;;
    4) dir=usr/sbin target=../../bin/kestrix ;;
    esac
    [ "$name" = kestrix ] && continue
    ln -sfn "$target" "$root/$dir/$name"
done
