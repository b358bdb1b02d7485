#!/bin/sh
# Rebuilds the GSM fixtures with sox: one second of a speech-like signal
# (two gliding tones, a high tone and pink noise under a syllable-rate
# tremolo), sox's GSM 06.10 WAV of it, and sox's decoding of that WAV.
set -e
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sox -n -r 8000 -c 4 -b 16 -e signed-integer "$tmp/mix.wav" \
    synth 1 sine 170-260 sine 510-780 sine 1300 pinknoise
sox "$tmp/mix.wav" -r 8000 -c 1 -b 16 -e signed-integer -t raw speech_src.raw \
    remix 1v0.35,2v0.2,3v0.08,4v0.06 tremolo 4 80
sox -r 8000 -c 1 -b 16 -e signed-integer -t raw speech_src.raw -e gsm-full-rate speech_gsm.wav
sox speech_gsm.wav -t raw -e signed-integer -b 16 speech_gsm_sox.raw
