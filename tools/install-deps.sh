#!/usr/bin/env bash
# Installs the Debian packages tressel needs, only when some are missing:
#   bash tools/install-deps.sh          what building and running need
#   bash tools/install-deps.sh --tests  that, and what the tests add
# When some are missing and cannot be installed here (neither root nor sudo,
# no apt-get, or apt-get fails, as it does without a network), it names them
# and the command that installs them in one line and fails.
set -euo pipefail

build_pkgs=(
  cmake ninja-build g++
  portaudio19-dev libsamplerate0-dev libgsm1-dev libasound2-dev
)
test_pkgs=(
  pkg-config libgtest-dev libbenchmark-dev
  clang libclang-rt-dev
  sox microsocks dante-server tinyproxy ncat
  pulseaudio pulseaudio-utils libasound2-plugins alsa-utils
  python3-scipy python3-numpy multimon-ng libspandsp-dev espeak-ng bc
  iproute2
)

case "${1:-}" in
  "") pkgs=("${build_pkgs[@]}") ;;
  --tests) pkgs=("${build_pkgs[@]}" "${test_pkgs[@]}") ;;
  *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
esac

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

# The one line a user needs when this cannot install them itself.
cannot() {
  echo "ERROR: missing Debian packages: ${missing[*]} ($1); install them as root with:" \
    "apt-get install --no-install-recommends ${missing[*]}" >&2
  exit 1
}

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || cannot "not root and no sudo"
  sudo_cmd=(sudo)
fi
command -v apt-get >/dev/null 2>&1 || cannot "no apt-get"

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq || cannot "apt-get update failed"
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" || cannot "apt-get install failed"
