#!/bin/bash
# Programs started by full path in a loop, the same coreutils programs for
# both shells, so that what is timed is each shell's own fork, exec and
# wait: the time ratio of our sh to dash.
set -e
source "$(dirname "$0")/shell-lib.bash"
cat > script <<'SCRIPT'
for a in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
    for b in 1 2 3 4 5 6 7 8 9 10; do
        /bin/true
        /bin/echo $a$b > /dev/null
    done
done
SCRIPT
compare "programs by full path" 1.0 21 script
