#!/bin/bash
# Shell speed and memory: one script of loops, assignments, case, for over
# globbed names, here-documents and pipelines of external commands, run by
# our sh and by dash; prints the time ratio and the peak memory of both.
set -e
source "$(dirname "$0")/shell-lib.bash"
mkdir "$work/files"
for i in $(seq 1 200); do : > "$work/files/f$i.txt"; done
cat > "$work/script" <<'SCRIPT'
n=0
count=0
while [ $n != 0xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx ]; do
    n=${n}x
    case $n in
    *xxxxx) count=a$count ;;
    x*) v=$n ;;
    *) v= ;;
    esac
done
for f in files/*.txt; do
    name=$f
    case $name in
    *1.txt) one=$name ;;
    esac
done
for i in 1 2 3 4 5 6 7 8 9 10; do
    cat <<EOF | wc -l > /dev/null
line one $i
line two $name
EOF
    ls files | grep 1 | wc -l > /dev/null
done
SCRIPT
# The same work without external commands, so that the peak memory that
# /usr/bin/time reports is the shell's own and not that of a child.
cat > "$work/memscript" <<'SCRIPT'
n=0
while : ; do
    n=${n}x
    case $n in
    0xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx) break ;;
    *xxxxx) count=a$count ;;
    esac
done
for f in files/*.txt; do name=$f; done
set -- files/*
SCRIPT
compare "shell script" 1.2 21 script
peak "shell script" memscript
