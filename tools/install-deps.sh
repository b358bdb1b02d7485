#!/usr/bin/env bash
# Installs the Debian packages that building and testing tressel need,
# only when some are missing.
set -euo pipefail

pkgs=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libbenchmark-dev
  clang libclang-rt-dev
  portaudio19-dev libsamplerate0-dev libgsm1-dev
  sox microsocks dante-server tinyproxy ncat
  pulseaudio pulseaudio-utils libasound2-plugins alsa-utils libasound2-dev
  python3-scipy python3-numpy multimon-ng libspandsp-dev espeak-ng bc
  iproute2
)

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
