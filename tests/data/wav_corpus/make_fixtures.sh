#!/usr/bin/env bash
# Rebuilds the seed files of the WAV fuzz target: tiny sox-made files of
# every format the readers meet, each behind the target's 16 control bytes
# (header fields to write over the fmt chunk, a data repeat count and three
# read sizes; see tests/audio/nuv_wave_file_fuzz.cpp).
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# control <patch> <channels> <bits> <rate index> <repeat>: reads of 320, 7
# and 4096 units.
control() {
    printf "\\x$(printf %02x "$1")\\x$(printf %02x $(($2 & 255)))\\x$(printf %02x $(($2 >> 8)))"
    printf "\\x$(printf %02x "$3")\\x$(printf %02x "$4")\\x00\\x00\\x00\\x00\\x$(printf %02x "$5")"
    printf '\x40\x01\x07\x00\x00\x10'
}
seed() {  # seed <name> "<control args>" "<format options>" "<effects>"
    # shellcheck disable=SC2086
    sox -n $3 "$tmp/$1" $4
    # shellcheck disable=SC2086
    { control $2; cat "$tmp/$1"; } > "$1"
}
seed pcm16.wav "0 0 0 0 0" "-r 8000 -c 1 -b 16" "synth 0.01 sine 500"
seed pcm16s.wav "0 0 0 0 0" "-r 44100 -c 2 -b 16" "synth 0.005 sine 500"
seed pcm24x3.wav "0 0 0 0 0" "-r 22050 -c 3 -b 24" "synth 0.003 sine 500"
seed pcm8.wav "0 0 0 0 0" "-r 11025 -c 1 -b 8" "synth 0.01 sine 500"
seed gsm.wav "0 0 0 0 0" "-r 8000 -c 1 -e gsm-full-rate" "synth 0.08 sine 500"
seed float.wav "0 0 0 0 0" "-r 8000 -c 1 -e floating-point -b 32" "synth 0.005 sine 500"
# 0.01 s of mono 16-bit read as 52 channels of 32 bits, its data repeated
# 40 x 16 times: about 100 KB of 208-byte frames.
seed wide.wav "19 52 32 0 40" "-r 8000 -c 1 -b 16" "synth 0.01 sine 500"
