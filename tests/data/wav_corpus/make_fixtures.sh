#!/usr/bin/env bash
# Rebuilds the seed files of the WAV fuzz target: tiny sox-made files of
# every format the readers meet.
set -euo pipefail
cd "$(dirname "$0")"
sox -n -r 8000 -c 1 -b 16 pcm16.wav synth 0.01 sine 500
sox -n -r 44100 -c 2 -b 16 pcm16s.wav synth 0.005 sine 500
sox -n -r 22050 -c 3 -b 24 pcm24x3.wav synth 0.003 sine 500
sox -n -r 11025 -c 1 -b 8 pcm8.wav synth 0.01 sine 500
sox -n -r 8000 -c 1 -e gsm-full-rate gsm.wav synth 0.08 sine 500
sox -n -r 8000 -c 1 -e floating-point -b 32 float.wav synth 0.005 sine 500
