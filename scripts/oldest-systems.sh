#!/usr/bin/env bash
# The package on the oldest system it supports: inside the Debian 11 root that
# the prebuild makes (glibc 2.31, g++ 10, cmake 3.18, no ninja), with the
# official Linux binaries of Node 20, 22 and 24.
#
#  1. The packed tarball is installed (npm on this machine, scripts not run),
#     then its install step runs in the root: it must take the prebuilt
#     binaries and build nothing.
#  2. The checkout's JavaScript suite runs in the root against exactly those
#     prebuilt files, with the test kit, the reference peer and the C peer
#     library built there from the checkout's sources (that root has no
#     GoogleTest, so no native unit tests; tests needing what it lacks skip
#     and say why).
#  3. The tarball is installed again, with the build's npm packages beside
#     it in the project (the package's optional peers: cmake-js,
#     node-addon-api, node-api-headers), and built from source in the root
#     (QHB_BUILD_FROM_SOURCE, cmake-js with that root's cmake and g++), and
#     the same suite runs against what it built.
#
# Run as root after `npm run prebuild` (it needs prebuilds/linux-x64 and the
# root in .cache/). Prints per run and Node line the tests run, passed and
# skipped, and every skip's reason; each suite's output is kept in
# .cache/oldest-RUN-node-VERSION.log.
#
#   scripts/oldest-systems.sh [MAJOR...]      (default: every pinned line)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
cache="$root/.cache"
sysroot="$cache/debian-bullseye-amd64"

log() { printf 'oldest-systems: %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }
# shellcheck source=lib/debian-root.sh
. "$root/scripts/lib/debian-root.sh"

[ "$(id -u)" -eq 0 ] || die "needs root (chroot)"
[ -f "$sysroot/.qhb-ready" ] || die "no Debian 11 root in $sysroot: run npm run prebuild first"
prebuilt_files linux-x64

# Everything lives under one folder of the root, named for this run.
run_folder oldest
# The official node binaries, copied into the root.
nodes_in_root "$@"
first_node="${node_dirs[0]}"
log "$(grep PRETTY_NAME "$sysroot/etc/os-release" | cut -d'"' -f2), $(chroot "$sysroot" ldd --version | head -n 1)," \
  "$(chroot "$sysroot" g++ --version | head -n 1), $(chroot "$sysroot" cmake --version | head -n 1)"

pack_tarball

# The checkout's sources and tests, built in the root with its toolchain.
log "building the test kit, the reference peer and the C peer library in the root"
build_checkout

results=()
failed=0
# suite LABEL: the JavaScript suite with each Node line; its figures.
suite() {
  local node_dir
  for node_dir in "${node_dirs[@]}"; do
    run_suite "$1" "$node_dir" "$cache/oldest-${1// /-}-$(basename "$node_dir").log"
  done
}

log "the install step in the root, on the installed tarball's prebuilt binaries"
install_prebuilt "$work/prebuilt-app" "$first_node"
use_modules "$installed/prebuilds/linux-x64"
suite prebuilt

log "the installed tarball built from source in the root"
built_app="$work/source-app"
read -r -a build_tools <<<"$(node -p "Object.entries(require('./package.json').peerDependencies).filter(([n]) => !n.startsWith('@types/')).map(([n, r]) => n + '@' + r).join(' ')")"
install_tarball "$built_app" "${build_tools[@]}"
built="$built_app/node_modules/quorvelle-hot-bridge"
start=$SECONDS
QHB_NODE_DIR="$first_node" QHB_ENV="QHB_BUILD_FROM_SOURCE=1" \
  in_root /bin/sh -c "cd ${built#"$sysroot"} && node lib/install.js" >"$work/source-build.log" 2>&1 ||
  { tail -n 40 "$work/source-build.log" >&2; die "the source build from the tarball failed in the root"; }
made="$(cd "$built/build/Release" && ls | sort | xargs)"
expected="$(printf '%s\n' "${files[@]}" | sort | xargs)"
[ "$made" = "$expected" ] || die "the source build made $made, not $expected"
log "source build: $made in $((SECONDS - start)) s ($(grep -c 'Building CXX' "$work/source-build.log" || true) compiled)"
use_modules "$built/build/Release"
suite "source build"

printf '%s\n' "${results[@]}" | sed 's/^/oldest-systems: /' >&2
exit "$failed"
