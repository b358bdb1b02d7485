#!/usr/bin/env bash
# Rebuilds the wide-frame sound of the player tests: 0.2 s at 8000 Hz of
# 52 channels of 32-bit samples (208-byte frames, about 330 KB of data),
# every channel the same 440 Hz tone, so the mix-down is that tone.
set -euo pipefail
cd "$(dirname "$0")"
sox -n -r 8000 -c 52 -b 32 -e signed-integer wide52x32.wav synth 0.2 sine 440 vol 0.5
