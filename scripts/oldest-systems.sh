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
# shellcheck source=lib/fetch-npm-file.sh
. "$root/scripts/lib/fetch-npm-file.sh"
# shellcheck source=lib/node-linux.sh
. "$root/scripts/lib/node-linux.sh"

[ "$(id -u)" -eq 0 ] || die "needs root (chroot)"
[ -f "$sysroot/.qhb-ready" ] || die "no Debian 11 root in $sysroot: run npm run prebuild first"
[ -f prebuilds/linux-x64/integrity.json ] || die "prebuilds/linux-x64 is not made: run npm run prebuild first"
read -r -a files <<<"$(node -p "require('./lib/native').nativeFiles('linux').join(' ')")"
[ ${#files[@]} -gt 0 ] || die "lib/native.js lists no files for linux"

# Everything lives under one folder of the root, named for this run.
inside="/qhb/oldest-$$"
work="$sysroot$inside"
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

# in_root COMMAND...: COMMAND in the root, in a mount namespace of its own
# (so the /proc and /dev it needs go away with it), with a clean
# environment; QHB_NODE_DIR (a folder of the root) comes first on PATH, and
# QHB_ENV holds extra NAME=VALUE words.
in_root() {
  # shellcheck disable=SC2086
  unshare --mount --propagation private -- /bin/sh -c '
    set -e
    root="$1"; shift
    # A mount point of its own, which `ip netns exec` needs as its /.
    mount --bind "$root" "$root"
    mount -t proc proc "$root/proc"
    mount -t sysfs sysfs "$root/sys"
    mount --rbind /dev "$root/dev"
    exec chroot "$root" "$@"' sh "$sysroot" \
    /usr/bin/env -i HOME=/root LC_ALL=C CI=true ${QHB_ENV:-} \
    PATH="${QHB_NODE_DIR:+$QHB_NODE_DIR/bin:}/usr/sbin:/usr/bin:/sbin:/bin" "$@"
}

# The official node binaries, copied into the root.
dirs=()
mapfile -t dirs < <(node_linux_dirs "$@")
[ ${#dirs[@]} -gt 0 ] || exit 1
node_dirs=()
for dir in "${dirs[@]}"; do
  mkdir -p "$work/$(basename "$dir")/bin"
  cp "$dir/bin/node" "$work/$(basename "$dir")/bin/node"
  node_dirs+=("$inside/$(basename "$dir")")
done
first_node="${node_dirs[0]}"
log "$(grep PRETTY_NAME "$sysroot/etc/os-release" | cut -d'"' -f2), $(chroot "$sysroot" ldd --version | head -n 1)," \
  "$(chroot "$sysroot" g++ --version | head -n 1), $(chroot "$sysroot" cmake --version | head -n 1)"

tarball="$work/$(npm pack --silent --pack-destination "$work" | tail -n 1)"
log "packed $(basename "$tarball")"

# install_tarball DIR [PACKAGE...]: a project in DIR with the tarball (and
# the PACKAGEs) installed and no install script run yet.
install_tarball() {
  mkdir -p "$1"
  printf '{ "name": "qhb-oldest", "version": "1.0.0", "private": true }\n' >"$1/package.json"
  (cd "$1" && shift && npm install --ignore-scripts --no-audit --no-fund --loglevel=error "$tarball" "$@" >/dev/null)
}

# The checkout's sources and tests, built in the root with its toolchain.
checkout="$work/checkout"
mkdir -p "$checkout"
git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' file; do
  [ -e "$file" ] && cp -a --parents "$file" "$checkout"
done
mkdir -p "$checkout/deps"
cp -a "$(node -p "require('node-addon-api').include_dir")" "$checkout/deps/node-addon-api"
cp -a "$(node -p "require('node-api-headers').include_dir")" "$checkout/deps/node-api-headers"
log "building the test kit, the reference peer and the C peer library in the root"
in_root cmake -S "$inside/checkout" -B "$inside/checkout/build" -DCMAKE_BUILD_TYPE=Release \
  -DNODE_ADDON_API_DIR="$inside/checkout/deps/node-addon-api" \
  -DNODE_API_HEADERS_DIR="$inside/checkout/deps/node-api-headers" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; die "configuring the checkout in the root failed"; }
in_root cmake --build "$inside/checkout/build" -j "$(nproc)" >"$work/build.log" 2>&1 ||
  { tail -n 40 "$work/build.log" >&2; die "building the checkout in the root failed"; }
release="$checkout/build/Release"

# use_modules DIR: the suite's build takes the package's native files from
# DIR, byte for byte.
use_modules() {
  for file in "${files[@]}"; do
    cp "$1/$file" "$release/$file"
    cmp -s "$1/$file" "$release/$file" || die "$release/$file is not $1/$file"
  done
}

# figure NAME LOG: the sum of the runner's NAME figures over the groups.
figure() {
  grep -E "^(#|ℹ) $1 [0-9]+$" "$2" | awk '{ n += $3 } END { print n + 0 }'
}

results=()
failed=0
# suite LABEL: the JavaScript suite with each Node line; its figures.
suite() {
  local label="$1" node_dir log_file status
  for node_dir in "${node_dirs[@]}"; do
    log_file="$cache/oldest-${label// /-}-$(basename "$node_dir").log"
    log "$label: the suite with $(basename "$node_dir")"
    status=0
    QHB_NODE_DIR="$node_dir" QHB_ENV="QHB_SKIP_CTEST=1" \
      in_root /bin/sh -c "cd $inside/checkout && node scripts/test.js" >"$log_file" 2>&1 || status=$?
    # node's runner prints TAP to a file (20, 22), or from 24 its readable report.
    local tests pass skipped fail groups clean
    tests="$(figure tests "$log_file")"
    pass="$(figure pass "$log_file")"
    skipped="$(figure skipped "$log_file")"
    fail="$(figure fail "$log_file")"
    groups="$(sed -n 's/^# test groups run: \([0-9][0-9]*\).*/\1/p' "$log_file" | tail -n 1)"
    clean="$(grep -cE '^(#|ℹ) fail 0$' "$log_file" || true)"
    if [ "$status" -ne 0 ] || [ -z "$groups" ] || [ "$clean" -ne "$groups" ]; then
      grep -E '^not ok|symbol lookup error|Error' "$log_file" | head -n 40 >&2 || true
      tail -n 30 "$log_file" >&2
      results+=("$label, $(basename "$node_dir"): FAILED (exit $status, $tests tests, $fail failed)")
      failed=1
    else
      results+=("$label, $(basename "$node_dir"): $tests tests, $pass passed, $skipped skipped")
    fi
    { grep -o '# SKIP .*' "$log_file" | sed 's/^# SKIP //'; grep '^﹣ ' "$log_file" | sed 's/.*) # //'; } |
      sort | uniq -c | sed 's/^ */    skipped: /' >&2 || true
  done
}

log "the install step in the root, on the installed tarball's prebuilt binaries"
app="$work/prebuilt-app"
install_tarball "$app"
installed="$app/node_modules/quorvelle-hot-bridge"
QHB_NODE_DIR="$first_node" in_root /bin/sh -c "cd ${installed#"$sysroot"} && node lib/install.js" ||
  die "the install step failed in the root"
[ ! -e "$installed/build" ] || die "the install step in the root built from source: no prebuilt binary loaded"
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
