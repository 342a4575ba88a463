#!/usr/bin/env bash
# The package as a user gets it. Packs the checkout (its prebuilds/ must be
# made first: npm run prebuild), installs the tarball into a fresh project
# whose PATH has node and npm but no compiler and no cmake, and checks there:
# the install compiled nothing and added no package but this one (and a
# second install, cache warm, is timed); require and ESM import give the
# exports; an RttSession toward 127.0.0.1 reaches its first sample or its
# first error; the installed files hold no test, bench or tool file;
# `npm start` and the example host run with the JavaScript peer, nothing
# compiled; an example without its C peer says how to build it,
# `npm run build:example-peer` builds it from the installed sources, and the
# host runs with it; the README's quick start runs as it stands; a throwing
# start() callback ends its process with its message and stack; spawnPeer
# honours an AbortSignal before, while and after the peer starts; the named
# codes; `doctor --json`; `using` under Node 24; `tsc --strict` accepts a
# typed consumer (typescript and @types/node from npm); a bundle made with
# esbuild (from npm) with the package external runs, and one with the
# package bundled in says what to do instead; an install with
# --ignore-scripts loads the prebuilt binaries all the same.
# Then the same tarball without its prebuilt binaries: without build tools
# the install says what is missing, with them it fetches the build's npm
# packages and builds the native modules and nothing else; with install
# scripts not run, require names the one command that builds them, and that
# command does. Last, the installed Windows binary runs under Wine with the
# official node.exe, from a project that has no build tree, the example host
# too.
#
#   scripts/consumer-check.sh [--no-wine]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

wine=1
[ "${1:-}" = "--no-wine" ] && wine=0

log() { printf 'consumer-check: %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }

read -r -a linux_files <<<"$(node -p "require('./lib/native').nativeFiles('linux').join(' ')")"
for target in linux-x64 linux-arm64 win32-x64; do
  [ -f "prebuilds/$target/integrity.json" ] || die "prebuilds/$target/integrity.json missing: run npm run prebuild first"
done

work="$(mktemp -d "${TMPDIR:-/tmp}/qhb-consumer.XXXXXX")"
trap 'rm -rf "$work"' EXIT
tarball="$work/$(npm pack --silent --pack-destination "$work" | tail -n 1)"
log "packed $(basename "$tarball") ($(du -k "$tarball" | cut -f1) KiB)"

# A PATH with node and npm and nothing else; npm is told where the shell for
# package scripts is, since it would look for sh on PATH.
export npm_config_script_shell=/bin/sh
bin="$work/bin"
mkdir -p "$bin"
ln -s "$(readlink -f "$(command -v node)")" "$bin/node"
ln -s "$(readlink -f "$(command -v npm)")" "$bin/npm"
for tool in cmake cc c++ gcc g++ clang clang++ make ninja; do
  if PATH="$bin" command -v "$tool" >/dev/null 2>&1; then die "$tool is on the consumer's PATH"; fi
done

# new_project DIR: an empty project with the consumer's checks in it.
new_project() {
  mkdir -p "$1"
  printf '{ "name": "qhb-consumer", "version": "1.0.0", "private": true }\n' >"$1/package.json"
  cp "$root/scripts/consumer/"* "$1/"
}

app="$work/app"
new_project "$app"
log "npm install of the tarball with PATH=$bin"
start_ns=$(date +%s%N)
(cd "$app" && PATH="$bin" npm install --no-audit --no-fund --loglevel=error "$tarball")
install_ms=$((($(date +%s%N) - start_ns) / 1000000))
installed="$app/node_modules/quorvelle-hot-bridge"
[ ! -e "$installed/build" ] || die "the install built from source: $installed/build exists"
# What runs is all that installs: the package alone, none of the build's tools.
others="$(cd "$app" && PATH="$bin" npm ls --all --parseable | tail -n +2 | grep -v '/node_modules/quorvelle-hot-bridge$' || true)"
[ -z "$others" ] || die "the install added packages beyond the package itself: $others"
log "installed: 1 package, $(du -sk "$app/node_modules" | cut -f1) KiB in node_modules, in $install_ms ms"

(cd "$app" && PATH="$bin" node check.cjs && PATH="$bin" node check.mjs)
(cd "$app" && PATH="$bin" node files.cjs)

# `npm start` and the examples in the installed package: with the
# JavaScript example peer nothing is compiled; the C one, until it is built,
# makes an example say so in one line; the documented command builds it from
# the installed sources (with the compiler of whoever runs it, not on the
# consumer's PATH), and then the host runs with it on the consumer's PATH.
example_count=200
log "npm start and the examples in the installed package"
out="$(cd "$installed" && PATH="$bin" QHB_DEMO_COUNT=2000 npm start 2>&1)" || { printf '%s\n' "$out" >&2; die "npm start failed in the installed package"; }
grep -q '^hot bridge: 2000 of 2000 round trips.*with the JavaScript peer' <<<"$out" || { printf '%s\n' "$out" >&2; die "npm start did not make its round trips"; }
out="$(cd "$app" && PATH="$bin" node "$installed/examples/spawn_peer/host.js" "$example_count")"
printf '%s\n' "$out"
grep -q "^spawn_peer: $example_count of $example_count packets echoed" <<<"$out" || die "the example host and its JavaScript peer did not echo every packet"
status=0
out="$(cd "$app" && PATH="$bin" QHB_EXAMPLE_PEER=c node "$installed/examples/spawn_peer/host.js" 2 2>&1)" || status=$?
[ "$status" -eq 1 ] && [ "$(wc -l <<<"$out")" -eq 1 ] && grep -q 'npm run build:example-peer' <<<"$out" ||
  die "an example without its C peer did not say how to build it in one line (exit $status): $out"
(cd "$installed" && npm run --silent build:example-peer)
out="$(cd "$app" && PATH="$bin" QHB_EXAMPLE_PEER=c node "$installed/examples/spawn_peer/host.js" "$example_count")"
printf '%s\n' "$out"
grep -q "^spawn_peer: $example_count of $example_count packets echoed" <<<"$out" || die "the example host and its C peer did not echo every packet"

# The README's quick start as it stands there, its C peer built with this
# machine's compiler: the peer prints the answer, and the host ends with it.
log "the README's quick start (readPacket, answerSlot) in $app"
node "$root/test/js/support/doc_blocks.js" --files "$app"
cc -I"$installed/peer" "$app/my_peer.c" "$installed/peer/qhb_peer.c" -o "$app/my_peer"
for host in host.mjs host.js; do
  out="$(cd "$app" && timeout 60 env PATH="$bin" node "$host" 2>&1)" || die "the quick start's $host failed: $out"
  [ "$out" = hello ] || die "the quick start's $host printed: $out"
done
log "quick start: host.mjs and host.js each printed hello and ended with their peer"

# What the package adds, from the installed package: an exception thrown by
# a start() callback ends the process with its message and stack; spawnPeer
# and AbortSignal; the named codes; the doctor; disposal under Node 24.
log "an exception thrown by a start() callback, AbortSignal, named codes, doctor --json"
status=0
out="$(cd "$app" && timeout 60 env PATH="$bin" node uncaught.cjs 2>&1)" || status=$?
[ "$status" -eq 1 ] && grep -q '^Error: thrown by the consumer callback$' <<<"$out" && grep -q 'at answer (.*uncaught\.cjs:' <<<"$out" ||
  die "a throwing callback did not end the process with its message and stack (exit $status): $out"
log "uncaught.cjs: exit 1, $(grep -m 1 '^Error: ' <<<"$out")"
(cd "$app" && PATH="$bin" node abort.cjs && PATH="$bin" node codes.cjs)
(cd "$app" && PATH="$bin" npm exec --offline -- quorvelle-hot-bridge doctor --json | PATH="$bin" node doctor.cjs --from prebuilt)
if [ "$(node -p 'process.versions.node.split(".")[0] >= 24')" = true ]; then
  (cd "$app" && PATH="$bin" node using.mjs)
else
  log "using.mjs with $(node --version): skipped (\`using\` declarations need Node 24); with Node 24:"
  cache="$root/.cache"
  # shellcheck source=lib/fetch-npm-file.sh
  . "$root/scripts/lib/fetch-npm-file.sh"
  # shellcheck source=lib/node-linux.sh
  . "$root/scripts/lib/node-linux.sh"
  node24="$(node_linux_dirs 24)/bin/node"
  (cd "$app" && "$node24" using.mjs)
fi
rm -rf "$installed/build"

# With install scripts not run: the prebuilt binaries load all the same.
log "npm install --ignore-scripts of the tarball"
blocked="$work/blocked"
new_project "$blocked"
(cd "$blocked" && PATH="$bin" npm install --ignore-scripts --no-audit --no-fund --loglevel=error "$tarball")
(cd "$blocked" && PATH="$bin" node check.cjs && PATH="$bin" node check.mjs)

# The Node.js host and its Node.js peer: nothing compiled at all.
frame_count=100
log "the Node.js host and its Node.js peer, from the installed package"
out="$(cd "$app" && PATH="$bin" node "$installed/examples/node_peer/host.js" "$frame_count")"
printf '%s\n' "$out"
grep -q "^node_peer: $frame_count of $frame_count frames" <<<"$out" || die "the Node.js host and peer did not answer every frame"

# A second install of the same tarball, with npm's cache warm now.
again="$work/again"
new_project "$again"
start_ns=$(date +%s%N)
(cd "$again" && PATH="$bin" npm install --no-audit --no-fund --loglevel=error "$tarball")
log "a second install, cache warm: $((($(date +%s%N) - start_ns) / 1000000)) ms"

log "tsc --strict on a typed consumer"
node_major="$(node -p 'process.versions.node.split(".")[0]')"
(cd "$app" && PATH="$bin" npm install --no-audit --no-fund --loglevel=error --save-dev typescript@5 "@types/node@$node_major" &&
  PATH="$bin" node node_modules/typescript/bin/tsc -p tsconfig.json && log "tsc: $(PATH="$bin" node node_modules/typescript/bin/tsc --version), no errors")

# A bundle with the package external runs beside the installed package; with
# the package bundled in, require says what to do instead.
log "a bundle made with esbuild, the package external"
(cd "$app" && PATH="$bin" npm install --no-save --no-audit --no-fund --loglevel=error esbuild@0.28.2)
(cd "$app" && PATH="$bin" node_modules/.bin/esbuild bundled.cjs --bundle --platform=node \
  --external:quorvelle-hot-bridge --outfile=dist/app.js --log-level=warning)
out="$(cd "$app" && timeout 60 env PATH="$bin" node dist/app.js)"
[ "$out" = "bundled: 10 of 10 answered, peer exit code 0" ] || die "the bundle with the package external did not run: $out"
log "bundle: $out"
(cd "$app" && PATH="$bin" node_modules/.bin/esbuild bundled.cjs --bundle --platform=node \
  --outfile=dist/inlined.js --log-level=error)
status=0
out="$(cd "$app" && PATH="$bin" node dist/inlined.js 2>&1)" || status=$?
[ "$status" -eq 1 ] && grep -q "^Error: quorvelle-hot-bridge: loaded from a bundle .*--external:quorvelle-hot-bridge" <<<"$out" &&
  grep -q "code: 'ERR_QHB_BUNDLED'" <<<"$out" || die "the package bundled in did not say to mark it external: $out"

# The same package without its prebuilt binaries.
mkdir -p "$work/unpacked" "$work/source-only"
tar -xzf "$tarball" -C "$work/unpacked"
rm -rf "$work/unpacked/package/prebuilds"
source_tarball="$work/source-only/$(cd "$work/unpacked/package" && npm pack --silent --pack-destination "$work/source-only" | tail -n 1)"

log "the tarball without prebuilt binaries, without build tools"
bare="$work/bare"
new_project "$bare"
status=0
(cd "$bare" && PATH="$bin" npm install --no-audit --no-fund --loglevel=error "$source_tarball") >"$work/bare.log" 2>&1 || status=$?
[ "$status" -ne 0 ] || die "the install without prebuilt binaries and without cmake succeeded"
grep -q 'building from source needs what this machine lacks: cmake' "$work/bare.log" ||
  { cat "$work/bare.log" >&2; die "the failed install did not say what is missing"; }
grep -o 'quorvelle-hot-bridge: .*' "$work/bare.log" | head -n 1 >&2

log "the tarball without prebuilt binaries, built from source with cmake and a compiler"
built="$work/built"
new_project "$built"
start=$(date +%s)
(cd "$built" && npm install --no-audit --no-fund --loglevel=error "$source_tarball") >"$work/built.log" 2>&1 ||
  { tail -n 40 "$work/built.log" >&2; die "the source build from the tarball failed"; }
release="$built/node_modules/quorvelle-hot-bridge/build/Release"
made="$(cd "$release" && ls | sort | tr '\n' ' ')"
expected="$(printf '%s\n' "${linux_files[@]}" | sort | tr '\n' ' ')"
[ "$made" = "$expected" ] || die "the source build made $made, not just $expected"
log "source build: $made in $(($(date +%s) - start)) s"
(cd "$built" && node check.cjs --from "source build" && node check.mjs)

log "a prebuilt binary cut short: the install step names it in one line and builds from source"
damaged="$work/damaged"
new_project "$damaged"
(cd "$damaged" && npm install --ignore-scripts --no-audit --no-fund --loglevel=error "$tarball") >/dev/null
damaged_file="$damaged/node_modules/quorvelle-hot-bridge/prebuilds/linux-x64/${linux_files[0]}"
truncate -s 4096 "$damaged_file"
(cd "$damaged/node_modules/quorvelle-hot-bridge" && node lib/install.js) >"$work/damaged.log" 2>&1 ||
  { tail -n 40 "$work/damaged.log" >&2; die "the install step did not rebuild past a damaged prebuilt binary"; }
grep -m 1 "${linux_files[0]} is damaged: 4096 bytes" "$work/damaged.log" >&2 || die "the install step did not name the damaged file"
(cd "$damaged" && node check.cjs --from "source build" && node check.mjs)

log "the tarball without prebuilt binaries, install scripts not run: require names the one build command"
unbuilt="$work/unbuilt"
new_project "$unbuilt"
(cd "$unbuilt" && npm install --ignore-scripts --no-audit --no-fund --loglevel=error "$source_tarball") >/dev/null
status=0
out="$(cd "$unbuilt" && node -e "require('quorvelle-hot-bridge')" 2>&1)" || status=$?
line="$(grep -m 1 '^Error: quorvelle-hot-bridge: ' <<<"$out" || true)"
command="$(sed -n 's/.*Build them from source with `\(node [^`]*\)`.*/\1/p' <<<"$line")"
[ "$status" -eq 1 ] && [ -n "$command" ] || { printf '%s\n' "$out" >&2; die "require named no build command"; }
log "require: ${line:0:160}..."
(cd "$unbuilt" && eval "$command") >"$work/unbuilt.log" 2>&1 || { tail -n 40 "$work/unbuilt.log" >&2; die "$command failed"; }
(cd "$unbuilt" && node check.cjs --from "source build" && node check.mjs)

if [ "$wine" -eq 1 ]; then
  log "the installed Windows binary under Wine, from $app (no build tree)"
  # A process that dies under Wine may still exit with 0, so each node.exe
  # must also have printed its result.
  for check in "check.cjs --from prebuilt" "check.mjs"; do
    read -r -a args <<<"$check"
    out="$(bash "$root/scripts/windows-lane.sh" run "$app" "${args[@]}")"
    printf '%s\n' "$out"
    for major in 20 22; do
      grep -q "^${args[0]}: win32-x64 node v$major\." <<<"$out" || die "${args[0]} printed nothing with node.exe $major under Wine"
    done
  done
fi
if [ "$wine" -eq 1 ]; then
  log "the example host and its C peer under Wine, from $app"
  x86_64-w64-mingw32-gcc -O2 -static -I "$installed/peer" "$installed/examples/peer/peer.c" "$installed/peer/qhb_peer.c" \
    -o "$app/qhb_example_peer.exe"
  out="$(QHB_EXAMPLE_PEER=qhb_example_peer.exe bash "$root/scripts/windows-lane.sh" run "$app" \
    node_modules/quorvelle-hot-bridge/examples/spawn_peer/host.js "$example_count")"
  printf '%s\n' "$out"
  echoed="$(grep -c "^spawn_peer: $example_count of $example_count packets echoed" <<<"$out" || true)"
  [ "$echoed" -eq 2 ] || die "under Wine the example echoed every packet with $echoed of the two node.exe versions"
  log "the Node.js host and its Node.js peer under Wine, from $app"
  out="$(bash "$root/scripts/windows-lane.sh" run "$app" node_modules/quorvelle-hot-bridge/examples/node_peer/host.js "$frame_count")"
  printf '%s\n' "$out"
  answered="$(grep -c "^node_peer: $frame_count of $frame_count frames" <<<"$out" || true)"
  [ "$answered" -eq 2 ] || die "under Wine the Node.js host and peer answered every frame with $answered of the two node.exe versions"
fi
log "all checks passed"
