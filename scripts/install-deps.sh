#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, run and test.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libssl-dev nlohmann-json3-dev libicu-dev acl
  libglib2.0-bin
  libpam0g-dev libpam-wrapper libsystemd-dev
  qt6-base-dev qt6-svg-dev qt6-l10n-tools libxcb1-dev libxcb-xinput-dev
  fonts-dejavu-core
  zsh xterm zsh-syntax-highlighting zsh-autosuggestions
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  ccache
  dbus-daemon dbus-bin
  hyperfine stress-ng
  xvfb openbox xdotool
  python3-tk
  dunst
  imagemagick
  trayer
  desktop-file-utils
  libtss2-dev swtpm swtpm-tools libtss2-tcti-swtpm0
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
