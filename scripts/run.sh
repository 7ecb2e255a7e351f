#!/usr/bin/env bash
# Starts the installed system in the given root.
set -eu
root=$1
exec "$root/bin/kestrix"
