#!/usr/bin/env bash
# Installs what building and testing qorimgman needs, from Debian's packages,
# skipping whatever is already there. Safe to run again; needs root or sudo
# only when something is missing. Extra package names may be passed as
# arguments (the benchmarks use this).
set -euo pipefail

packages=(g++ clang libclang-rt-14-dev cmake make pkg-config libjpeg62-turbo-dev zlib1g-dev libgif-dev libgtest-dev libwebp7 libisal-dev acl "$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}" >&2
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
  as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
