#!/usr/bin/env bash
# Makes the prebuilt binaries that the package ships, one per native module
# (lib/native.js lists them) and platform:
#
#   prebuilds/linux-x64/NAME.node   built from the package's sources inside a
#                                   Debian 11 (bullseye, glibc 2.31) root made
#                                   with debootstrap; libstdc++ and libgcc are
#                                   linked in statically
#   prebuilds/win32-x64/NAME.node   the Windows lane's mingw-w64 build, stripped
#
#   scripts/prebuild.sh [linux|win32]...    (default: both)
#
# Needs root (debootstrap, chroot) and the Debian archive for the first run;
# the root is kept in .cache/ (git-ignored), so later runs only rebuild.
# Fails if the Linux binary needs a symbol version above GLIBC_2.31 or any
# shared C++ runtime.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

cache="$root/.cache"
sysroot="$cache/debian-bullseye-amd64"
glibc_limit=2.31
read -r -a modules <<<"$(node -p "require('./lib/native').modules.join(' ')")"
# The libraries the modules load from beside themselves, per platform.
read -r -a linux_libraries <<<"$(node -p "require('./lib/native').libraries.linux.join(' ')")"
read -r -a win32_libraries <<<"$(node -p "require('./lib/native').libraries.win32.join(' ')")"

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

make_sysroot() {
  [ -f "$sysroot/.qhb-ready" ] && return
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
  debootstrap --variant=minbase --include=g++,make,cmake bullseye "$sysroot.partial" ${mirror:+"$mirror"} \
    >"$cache/debootstrap.log" 2>&1 || { tail -n 30 "$cache/debootstrap.log" >&2; die "debootstrap failed"; }
  mv "$sysroot.partial" "$sysroot"
  touch "$sysroot/.qhb-ready"
}

# max_glibc FILE: the highest GLIBC_ symbol version the file needs.
max_glibc() {
  objdump -T "$1" | grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/^GLIBC_//' | sort -uV | tail -n 1
}

check_linux() {
  local file="$1" highest needed
  highest="$(max_glibc "$file")"
  [ -n "$highest" ] || die "$file: objdump -T shows no GLIBC symbol version"
  if [ "$(printf '%s\n%s\n' "$highest" "$glibc_limit" | sort -V | tail -n 1)" != "$glibc_limit" ]; then
    objdump -T "$file" | grep -E "GLIBC_$highest" >&2 || true
    die "$file needs GLIBC_$highest, above GLIBC_$glibc_limit"
  fi
  if objdump -T "$file" | grep -Eq '(GLIBCXX|CXXABI|GCC)_[0-9]'; then
    die "$file needs symbols of the shared C++ runtime"
  fi
  needed="$(objdump -p "$file" | awk '/NEEDED/ { print $2 }' | tr '\n' ' ')"
  case " $needed" in
    *" libstdc++"* | *" libgcc_s"*) die "$file links the shared C++ runtime ($needed)" ;;
  esac
  log "$(basename "$file"): highest GLIBC_$highest; needs $needed"
}

linux() {
  command -v objdump >/dev/null || die "objdump not found; install binutils"
  make_sysroot
  # The build sees only what the package ships (package.json's files, less
  # the prebuilds), plus the two header packages (node is not needed inside
  # the root).
  local work="$sysroot/qhb" shipped=()
  read -r -a shipped <<<"$(node -p "require('./package.json').files.filter((f) => !f.startsWith('prebuilds')).join(' ')")"
  rm -rf "$work/tree"
  mkdir -p "$work/tree/deps"
  cp -a --parents "${shipped[@]}" "$work/tree/"
  cp -a "$(node -p "require('node-addon-api').include_dir")" "$work/tree/deps/node-addon-api"
  cp -a "$(node -p "require('node-api-headers').include_dir")" "$work/tree/deps/node-api-headers"
  local in_root=(chroot "$sysroot" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C)
  "${in_root[@]}" cmake -S /qhb/tree -B /qhb/build -DCMAKE_BUILD_TYPE=Release \
    -DQHB_BUILD_TESTS=OFF -DQHB_BUILD_BENCH=OFF \
    -DNODE_ADDON_API_DIR=/qhb/tree/deps/node-addon-api -DNODE_API_HEADERS_DIR=/qhb/tree/deps/node-api-headers \
    "-DCMAKE_MODULE_LINKER_FLAGS=-static-libstdc++ -static-libgcc -Wl,--exclude-libs,ALL" >/dev/null
  "${in_root[@]}" cmake --build /qhb/build -j "${QHB_JOBS:-2}" --target "${modules[@]}"
  local out="$root/prebuilds/linux-x64"
  rm -rf "$out"
  mkdir -p "$out"
  for library in "${linux_libraries[@]}"; do
    cp "$work/build/Release/$library" "$out/$library"
    strip --strip-unneeded "$out/$library"
    check_linux "$out/$library"
  done
  for name in "${modules[@]}"; do
    cp "$work/build/Release/$name.node" "$out/$name.node"
    strip --strip-unneeded "$out/$name.node"
    check_linux "$out/$name.node"
    node -e "require(process.argv[1])" "$out/$name.node" || die "$out/$name.node does not load in $(node --version)"
  done
}

win32() {
  bash scripts/windows-lane.sh build
  local out="$root/prebuilds/win32-x64"
  rm -rf "$out"
  mkdir -p "$out"
  for name in "${modules[@]}"; do
    cp "build/win32-x64/Release/$name.node" "$out/$name.node"
    x86_64-w64-mingw32-strip --strip-unneeded "$out/$name.node"
  done
  for library in "${win32_libraries[@]}"; do
    cp "build/win32-x64/Release/$library" "$out/$library"
    x86_64-w64-mingw32-strip --strip-unneeded "$out/$library"
  done
  node scripts/pe-imports.js --check "$out"/*.node "$out"/*.dll
}

platforms=("$@")
[ ${#platforms[@]} -gt 0 ] || platforms=(linux win32)
for platform in "${platforms[@]}"; do
  case "$platform" in
    linux | win32) "$platform" ;;
    *) die "usage: $0 [linux|win32]..." ;;
  esac
done
ls -l "$root"/prebuilds/*/* >&2
