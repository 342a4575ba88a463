#!/usr/bin/env bash
# The Linux suite once as an ordinary user, from a fresh checkout in that
# user's own home (mode 0700, as homes often are): what needs root, an ICMP
# socket, a network namespace or another user must skip with its reason,
# and everything else must pass. Run as root; it makes the user if missing.
set -euo pipefail
cd "$(dirname "$0")/.."

user=qhb-ci
id "$user" >/dev/null 2>&1 || useradd --create-home --shell /bin/bash "$user"
home=$(getent passwd "$user" | cut -d: -f6)
mkdir -p "$home"
chmod 700 "$home"
rm -rf "$home/checkout"
# No hard links: the objects must belong to the user, and this checkout's stay root's.
git clone --quiet --no-hardlinks "$PWD" "$home/checkout"
chown -R "$user:" "$home"
runuser -u "$user" -- env -i HOME="$home" PATH="$PATH" CI="${CI:-}" \
  bash -c 'cd "$HOME/checkout" && npm install --no-audit --no-fund && npm test'
