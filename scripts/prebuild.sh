#!/usr/bin/env bash
# Makes the prebuilt binaries that the package ships, for each platform the
# files lib/native.js lists (the native modules and what they load):
#
#   prebuilds/linux-x64/FILE    built from the package's sources inside a
#                               Debian 11 (bullseye) root made with
#                               debootstrap; libstdc++ and libgcc are linked
#                               in statically
#   prebuilds/linux-arm64/FILE  the same, cross-compiled in that root with
#                               its g++-aarch64-linux-gnu against its arm64
#                               glibc (libc6-dev-arm64-cross, the same 2.31)
#   prebuilds/win32-x64/FILE    the Windows lane's mingw-w64 build, stripped
#   prebuilds/*/integrity.json  size and SHA-256 of each, which the loader
#                               checks before it loads any
#
#   scripts/prebuild.sh [linux|linux-arm64|win32]...    (default: all three)
#
# Needs root (debootstrap, chroot) and the Debian archive for the first run;
# the root is kept in .cache/ (git-ignored), so later runs only rebuild.
# Fails unless every Linux file passes scripts/elf-check.js against that
# root's libraries with no symbol version above GLIBC_2.28 (the oldest glibc
# official Node 20 runs on), and every Windows file lib/pe_imports.js
# --check; both also refuse exports beyond Node-API's entry points.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

cache="$root/.cache"
sysroot="$cache/debian-bullseye-amd64"
glibc_limit=2.28
read -r -a modules <<<"$(node -p "require('./lib/native').modules.join(' ')")"
# platform_files PLATFORM: the files its prebuilt folder holds.
platform_files() {
  local list
  list="$(node -p "require('./lib/native').nativeFiles(process.argv[1]).join(' ')" "$1")" && [ -n "$list" ] ||
    die "lib/native.js lists no files for $1"
  printf '%s\n' "$list"
}

log() { printf 'prebuild: %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }

# The mirror this machine's apt uses for Debian itself; debootstrap's own
# default when none is configured.
debian_mirror() {
  {
    grep -hs '^URIs:' /etc/apt/sources.list.d/*.sources | awk '{ for (i = 2; i <= NF; i++) print $i }'
    grep -hs '^deb ' /etc/apt/sources.list | awk '{ print ($2 ~ /^\[/ ? $3 : $2) }'
  } | grep -v -- '-security' | grep '/debian/*$' | head -n 1
}

# What the root holds beyond debootstrap's minimal base: the toolchain, and
# iproute2 for the probe's tests in the oldest-systems lane. A root made with
# another list is made again.
root_packages=g++,make,cmake,iproute2
# What the arm64 build adds to it, installed with the root's apt on first use
# (debootstrap's --include resolves no cross toolchain's dependencies well):
# the cross compiler with its arm64 glibc and libstdc++, and GoogleTest's
# sources for the arm64 lane's native tests.
cross_packages="g++-aarch64-linux-gnu googletest"

make_sysroot() {
  [ "$(cat "$sysroot/.qhb-ready" 2>/dev/null)" = "$root_packages" ] && return
  [ "$(id -u)" -eq 0 ] || die "making the Debian 11 root needs root (debootstrap, chroot)"
  if ! command -v debootstrap >/dev/null; then
    log "installing debootstrap"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
  fi
  local mirror
  mirror="$(debian_mirror || true)"
  log "making the Debian 11 root in $sysroot${mirror:+ from $mirror}"
  rm -rf "$sysroot" "$sysroot.partial"
  mkdir -p "$cache"
  debootstrap --variant=minbase --include="$root_packages" bullseye "$sysroot.partial" ${mirror:+"$mirror"} \
    >"$cache/debootstrap.log" 2>&1 || { tail -n 30 "$cache/debootstrap.log" >&2; die "debootstrap failed"; }
  mv "$sysroot.partial" "$sysroot"
  printf '%s\n' "$root_packages" >"$sysroot/.qhb-ready"
}

in_root=(chroot "$sysroot" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C)

make_cross_toolchain() {
  make_sysroot
  [ "$(cat "$sysroot/.qhb-cross-ready" 2>/dev/null)" = "$cross_packages" ] && return
  log "installing $cross_packages in the Debian 11 root"
  # shellcheck disable=SC2086
  "${in_root[@]}" DEBIAN_FRONTEND=noninteractive /bin/sh -c \
    "apt-get update -qq && apt-get install -y -qq --no-install-recommends $cross_packages" \
    >"$cache/cross-toolchain.log" 2>&1 || { tail -n 30 "$cache/cross-toolchain.log" >&2; die "apt-get in the root failed"; }
  printf '%s\n' "$cross_packages" >"$sysroot/.qhb-cross-ready"
}

# record PLATFORM DIR: writes DIR's integrity record.
record() {
  node -e "require('./lib/native').writeRecord(process.argv[2], process.argv[1])" "$1" "$2"
}

# linux_build ARCH (x64 or arm64): prebuilds/linux-ARCH, built in the root.
linux_build() {
  local arch="$1" build="/qhb/build-$1" toolchain=() libc_dir="$sysroot"
  command -v readelf >/dev/null || die "readelf not found; install binutils"
  if [ "$arch" = arm64 ]; then
    make_cross_toolchain
    toolchain=(-DCMAKE_TOOLCHAIN_FILE=/qhb/tree/cmake/aarch64-linux-gnu.cmake)
    libc_dir="$sysroot/usr/aarch64-linux-gnu"
  else
    make_sysroot
  fi
  # The build sees only what the package ships (package.json's files, less
  # the prebuilds), plus the two header packages (node is not needed inside
  # the root) and the cross toolchain's file.
  local work="$sysroot/qhb" shipped=()
  read -r -a shipped <<<"$(node -p "require('./package.json').files.filter((f) => !f.startsWith('prebuilds')).join(' ')")"
  # The tree is copied with its files' times, which may be older than the
  # objects of an earlier build in the root (a root copied from elsewhere, an
  # older commit checked out): the build starts clean so that none is kept.
  rm -rf "$work/tree" "$work/build"
  mkdir -p "$work/tree/deps"
  cp -a --parents "${shipped[@]}" cmake/aarch64-linux-gnu.cmake "$work/tree/"
  cp -a "$(node -p "require('node-addon-api').include_dir")" "$work/tree/deps/node-addon-api"
  cp -a "$(node -p "require('node-api-headers').include_dir")" "$work/tree/deps/node-api-headers"
  local static_runtime="-static-libstdc++ -static-libgcc -Wl,--exclude-libs,ALL"
  "${in_root[@]}" cmake -S /qhb/tree -B "$build" -DCMAKE_BUILD_TYPE=Release "${toolchain[@]}" \
    -DQHB_BUILD_TESTS=OFF -DQHB_BUILD_BENCH=OFF \
    -DNODE_ADDON_API_DIR=/qhb/tree/deps/node-addon-api -DNODE_API_HEADERS_DIR=/qhb/tree/deps/node-api-headers \
    "-DCMAKE_MODULE_LINKER_FLAGS=$static_runtime" "-DCMAKE_SHARED_LINKER_FLAGS=$static_runtime" >/dev/null
  "${in_root[@]}" cmake --build "$build" -j "${QHB_JOBS:-$(nproc)}" --target "${modules[@]}"
  local out="$root/prebuilds/linux-$arch" files=()
  read -r -a files <<<"$(platform_files linux)"
  rm -rf "$out"
  mkdir -p "$out"
  for file in "${files[@]}"; do
    if [ "$arch" = arm64 ]; then
      # The root's cross binutils, which run only there.
      "${in_root[@]}" aarch64-linux-gnu-strip --strip-unneeded -o "$build/$file.stripped" "$build/Release/$file"
      mv "$sysroot$build/$file.stripped" "$out/$file"
    else
      cp "$sysroot$build/Release/$file" "$out/$file"
      strip --strip-unneeded "$out/$file"
    fi
  done
  (cd "$out" && node "$root/scripts/elf-check.js" --sysroot "$libc_dir" --glibc "$glibc_limit" \
    --machine "$arch" "${files[@]}") || die "the Linux $arch binaries would not load everywhere official Node runs (above)"
  if [ "$arch" = x64 ]; then
    for name in "${modules[@]}"; do
      node -e "require(process.argv[1])" "$out/$name.node" || die "$out/$name.node does not load in $(node --version)"
    done
  fi
  record linux "$out"
}

win32() {
  bash scripts/windows-lane.sh build
  local out="$root/prebuilds/win32-x64" files=()
  read -r -a files <<<"$(platform_files win32)"
  rm -rf "$out"
  mkdir -p "$out"
  for file in "${files[@]}"; do
    cp "build/win32-x64/Release/$file" "$out/$file"
    x86_64-w64-mingw32-strip --strip-unneeded "$out/$file"
  done
  (cd "$out" && node "$root/lib/pe_imports.js" --check "${files[@]}")
  record win32 "$out"
}

platforms=("$@")
[ ${#platforms[@]} -gt 0 ] || platforms=(linux linux-arm64 win32)
for platform in "${platforms[@]}"; do
  case "$platform" in
    linux) linux_build x64 ;;
    linux-arm64) linux_build arm64 ;;
    win32) win32 ;;
    *) die "usage: $0 [linux|linux-arm64|win32]..." ;;
  esac
done
ls -l "$root"/prebuilds/*/* >&2
