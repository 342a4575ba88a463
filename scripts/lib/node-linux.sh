# Sourced by the lanes that run the official Linux binaries of each Node line
# the package supports (npm packages node-linux-ARCH@VERSION, integrity pinned
# here, as the registry gives it). Needs $cache, die and log of the caller,
# and fetch-npm-file.sh. node_linux_arch (x64 unless the caller sets it)
# picks the processor.
node_linux_arch="${node_linux_arch:-x64}"

# version integrity
node_linux_pinned_x64=(
  "20.20.2 sha512-PeHQM8wAdmHtZA1mBocygZxs5LiUWtsJezQTkBd0iY987KpGrD1O2tVEydvMZiuXceRanxt7rjTnDEBwOPujoQ=="
  "22.24.0 sha512-vZYPlB3Ivt4JXaj4/JyQy3FOgL8BrEwEoNMhjDA5NgzfkuuoYq3alI41jqdAMjOXbTp1Uc4mLtkU4YJFeVkKIw=="
  "24.24.0 sha512-xYN4A7XAcYxmqIBttSk7fqc+bJzsZoID7vOkRt0Q15P21Sjc9NdoOQWk94YYs8LQNaCUhN7P0Kz0quC7Q6+/TA=="
)
node_linux_pinned_arm64=(
  "20.20.2 sha512-LCXJnNTFiyGuYBw2gZSI5OBFMbkjAPt8sqD/NKrWoE2QmDgSubTqFng6GaNJ9EJ8HpxBMGcWWpbbcs4Vo+CnGg=="
  "22.24.0 sha512-+QnrFxw9BR1/ucZqYz0vDhgTJ3twG6NC0w3zzOVRdeJvSGgE09t+FWRzTz2IRL2eNUkYx22WFoA28DKqe9mLHg=="
  "24.24.0 sha512-pxQg6NSyNSbDkc/kp1M+AiVWL5piml+GwA7qVlho/cwdJ/7EHbxWGlyM4rnaDtsSN6opRIRQb3mt0tzoslDotQ=="
)

# node_linux_fetch VERSION INTEGRITY: prints the folder whose bin/node is
# that release, fetching it the first time.
node_linux_fetch() {
  local version="$1" integrity="$2" package="node-linux-$node_linux_arch"
  local dir="$cache/$package-$1"
  if [ ! -x "$dir/bin/node" ]; then
    log "fetching $package@$version"
    fetch_npm_file "$cache" "$package" "$version" "$integrity" package/bin/node "$dir/bin/node"
  fi
  printf '%s\n' "$dir"
}

# node_linux_dirs [MAJOR...]: fetches the pinned releases of those lines
# (default: all) and prints their folders, one a line; dies when none match.
node_linux_dirs() {
  local entry version integrity found=0 pinned=()
  case "$node_linux_arch" in
    x64) pinned=("${node_linux_pinned_x64[@]}") ;;
    arm64) pinned=("${node_linux_pinned_arm64[@]}") ;;
    *) die "no Node releases pinned for $node_linux_arch" ;;
  esac
  for entry in "${pinned[@]}"; do
    read -r version integrity <<<"$entry"
    if [ $# -gt 0 ] && [[ " $* " != *" ${version%%.*} "* ]]; then continue; fi
    node_linux_fetch "$version" "$integrity"
    found=1
  done
  [ "$found" -eq 1 ] || die "no pinned Node line matches: $*"
}
