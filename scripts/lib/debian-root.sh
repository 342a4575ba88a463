# Sourced by the lanes that run the suite inside the Debian 11 root the
# prebuild makes, with the official node binaries (node-linux.sh, which it
# sources; set node_linux_arch first for another processor's). Needs $root,
# $cache, $sysroot, log and die of the caller.
# shellcheck source=fetch-npm-file.sh
. "$root/scripts/lib/fetch-npm-file.sh"
# shellcheck source=node-linux.sh
. "$root/scripts/lib/node-linux.sh"

# prebuilt_files TARGET: dies unless prebuilds/TARGET is made; $files, the
# native files lib/native.js lists for Linux.
prebuilt_files() {
  [ -f "prebuilds/$1/integrity.json" ] || die "prebuilds/$1 is not made: run npm run prebuild first"
  read -r -a files <<<"$(node -p "require('./lib/native').nativeFiles('linux').join(' ')")"
  [ ${#files[@]} -gt 0 ] || die "lib/native.js lists no files for linux"
}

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

# run_folder NAME: $inside, the root's folder for this run (/qhb/NAME-PID),
# and $work, the same seen from here; made empty, removed at exit.
run_folder() {
  inside="/qhb/$1-$$"
  work="$sysroot$inside"
  rm -rf "$work"
  mkdir -p "$work"
  trap 'rm -rf "$work"' EXIT
}

# nodes_in_root [MAJOR...]: the official node binaries of node-linux.sh's
# pinned lines (of $node_linux_arch), copied into $work; $node_dirs holds
# their folders as the root sees them.
nodes_in_root() {
  local dirs=() dir
  mapfile -t dirs < <(node_linux_dirs "$@")
  [ ${#dirs[@]} -gt 0 ] || exit 1
  node_dirs=()
  for dir in "${dirs[@]}"; do
    mkdir -p "$work/$(basename "$dir")/bin"
    cp "$dir/bin/node" "$work/$(basename "$dir")/bin/node"
    node_dirs+=("$inside/$(basename "$dir")")
  done
}

# pack_tarball: $tarball, the checkout packed into $work.
pack_tarball() {
  tarball="$work/$(npm pack --silent --pack-destination "$work" | tail -n 1)"
  log "packed $(basename "$tarball") ($(du -k "$tarball" | cut -f1) KiB)"
}

# install_tarball DIR [PACKAGE...]: a project in DIR with $tarball (and the
# PACKAGEs) installed and no install script run yet.
install_tarball() {
  mkdir -p "$1"
  printf '{ "name": "qhb-lane", "version": "1.0.0", "private": true }\n' >"$1/package.json"
  (cd "$1" && shift && npm install --ignore-scripts --no-audit --no-fund --loglevel=error "$tarball" "$@" >/dev/null)
}

# install_prebuilt DIR NODE_DIR [WRAPPER...]: $tarball installed in DIR
# ($installed, the installed package), then its install step run in the root
# by NODE_DIR's node (through WRAPPER, if given); dies unless it took the
# prebuilt binaries and built nothing.
install_prebuilt() {
  local dir="$1" node_dir="$2"
  shift 2
  install_tarball "$dir"
  installed="$dir/node_modules/quorvelle-hot-bridge"
  QHB_NODE_DIR="$node_dir" in_root /bin/sh -c "cd ${installed#"$sysroot"} && $* $node_dir/bin/node lib/install.js" ||
    die "the install step failed in the root"
  [ ! -e "$installed/build" ] || die "the install step in the root built from source: no prebuilt binary loaded"
}

# copy_checkout DEST: the checkout's files (tracked and not ignored) in
# DEST, with the two header packages in DEST/deps, for a build in the root.
copy_checkout() {
  mkdir -p "$1"
  git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' file; do
    [ -e "$file" ] && cp -a --parents "$file" "$1"
  done
  mkdir -p "$1/deps"
  cp -a "$(node -p "require('node-addon-api').include_dir")" "$1/deps/node-addon-api"
  cp -a "$(node -p "require('node-api-headers').include_dir")" "$1/deps/node-api-headers"
}

# build_checkout [CMAKE_ARGUMENT...]: the checkout copied to $work/checkout
# ($checkout) and built there by the root's cmake, with those arguments
# besides the header packages' folders; $release is its Release folder.
build_checkout() {
  checkout="$work/checkout"
  copy_checkout "$checkout"
  in_root cmake -S "$inside/checkout" -B "$inside/checkout/build" -DCMAKE_BUILD_TYPE=Release "$@" \
    -DNODE_ADDON_API_DIR="$inside/checkout/deps/node-addon-api" \
    -DNODE_API_HEADERS_DIR="$inside/checkout/deps/node-api-headers" >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; die "configuring the checkout in the root failed"; }
  in_root cmake --build "$inside/checkout/build" -j "$(nproc)" >"$work/build.log" 2>&1 ||
    { tail -n 40 "$work/build.log" >&2; die "building the checkout in the root failed"; }
  release="$checkout/build/Release"
}

# use_modules DIR: the suite's build ($release) takes the package's native
# files ($files) from DIR, byte for byte.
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

# run_suite LABEL NODE_DIR LOG: the checkout's JavaScript suite in the root
# with NODE_DIR's node (no native tests, no checks of conventions), its
# output in LOG and its line in results.
run_suite() {
  local status=0
  log "$1: the suite with $(basename "$2")"
  QHB_NODE_DIR="$2" QHB_ENV="${QHB_ENV:+$QHB_ENV }QHB_SKIP_CTEST=1" \
    in_root /bin/sh -c "cd $inside/checkout && node scripts/test.js" >"$3" 2>&1 || status=$?
  suite_summary "$1, $(basename "$2")" "$3" "$status"
}

# suite_summary LABEL LOG STATUS: adds LABEL's line to results (tests run,
# passed, skipped; or FAILED, with the failures shown) and sets failed=1 when
# the run exited with STATUS other than 0 or a group did not pass; then
# prints each skip's reason with its count.
suite_summary() {
  local label="$1" log_file="$2" status="$3"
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
    results+=("$label: FAILED (exit $status, $tests tests, $fail failed)")
    failed=1
  else
    results+=("$label: $tests tests, $pass passed, $skipped skipped")
  fi
  { grep -o '# SKIP .*' "$log_file" | sed 's/^# SKIP //'; grep '^﹣ ' "$log_file" | sed 's/.*) # //'; } |
    sort | uniq -c | sed 's/^ */    skipped: /' >&2 || true
}
