#!/usr/bin/env bash
# Rebuilds the sound files of the engine's sound-mode tests: short 8 kHz
# 16-bit mono tone; the tests copy it under the names they need.
set -euo pipefail
cd "$(dirname "$0")"
sox -n -r 8000 -c 1 -b 16 tone.wav synth 0.2 sine 440 vol 0.3
