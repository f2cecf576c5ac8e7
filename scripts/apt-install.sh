#!/usr/bin/env bash
# Installs the Debian packages named as arguments that are not installed yet (nothing when all are).
set -euo pipefail
missing=()
for package in "$@"; do
  # dpkg -s also succeeds for a package removed with its configuration kept.
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
((${#missing[@]})) || exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
echo "installing ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
