#!/usr/bin/env bash
# Runs every program of the suite on the small inputs in examples/ and shows
# each command, its output and its exit status.  Usage: demo.sh BUILD_DIR
set -u
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
export PATH="$build/bin:$PATH"
export SUITE_BUILD="$build"

# show COMMAND ARG...: run it in the example's directory and report.
# show 'PIPELINE': a single argument is run by the shell, pipes and all.
show() {
  printf '\n$ %s\n' "$*"
  if [ $# -eq 1 ]; then eval "$1"; else "$@"; fi
  printf '[exit status %d]\n' $?
}

for demo in "$here"/*/demo.sh; do
  dir=$(dirname "$demo")
  printf '\n=== %s ===\n' "$(basename "$dir")"
  (cd "$dir" && source ./demo.sh)
done
