#!/usr/bin/env bash
# The JavaScript suite on Linux with the official Linux binaries of each Node
# line the package supports (pinned in scripts/lib/node-linux.sh), against
# the build in build/ (npm install makes it). The native unit tests do not
# depend on node and run in `npm test`.
#
#   scripts/node-matrix.sh [MAJOR...]      (default: every pinned line)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
cache="$root/.cache"

log() { printf 'node-matrix: %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }
# shellcheck source=lib/fetch-npm-file.sh
. "$root/scripts/lib/fetch-npm-file.sh"
# shellcheck source=lib/node-linux.sh
. "$root/scripts/lib/node-linux.sh"

[ -f build/Release/quorvelle_hot_bridge.node ] || die "build/Release is not built: run npm install first"

failed=0
ran=()
dirs=()
mapfile -t dirs < <(node_linux_dirs "$@")
[ ${#dirs[@]} -gt 0 ] || exit 1
for dir in "${dirs[@]}"; do
  version="$("$dir/bin/node" -p process.versions.node)"
  log "the suite with node $("$dir/bin/node" --version)"
  # Child processes of the tests that run `node` get the same release.
  if PATH="$dir/bin:$PATH" QHB_SKIP_CTEST=1 "$dir/bin/node" scripts/test.js; then
    ran+=("$version: passed")
  else
    ran+=("$version: FAILED")
    failed=1
  fi
done
log "results: ${ran[*]}"
exit "$failed"
