#!/bin/bash
# A 10 MB here-document with expansion, by our sh and by dash: the time
# ratio.
set -e
source "$(dirname "$0")/shell-lib.bash"
{
    echo 'x=value; y=other'
    echo 'cat <<EOF | wc -c'
    line='line of the body with $x and ${y} in it, and some more text to fill it'
    for ((i = 0; i < 64; i++)); do echo "$line"; done > block
    # 10 MB of body: the block doubled until it is large enough.
    for ((i = 0; i < 11; i++)); do cat block block > block2; mv block2 block; done
    cat block
    echo 'EOF'
} > script
rm -f block
compare "10 MB here-document" 1.0 21 script
