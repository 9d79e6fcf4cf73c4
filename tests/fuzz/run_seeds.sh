#!/bin/sh
# Runs a fuzz target once over every input of its seed corpus (corpus/<target>/ beside this script), with
# its dictionary where it has one: scripts/fuzz --seeds, and the dev build's FuzzSeeds/<target> tests.
#   run_seeds.sh <fuzz target binary> <target>
set -eu
here=$(cd "$(dirname "$0")" && pwd)
binary=$1
target=$2
set -- -timeout=25 -rss_limit_mb=4096
if [ -f "$here/dict/$target.dict" ]; then set -- "$@" "-dict=$here/dict/$target.dict"; fi
exec "$binary" "$@" "$here/corpus/$target"/*
