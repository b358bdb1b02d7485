#!/usr/bin/env bash
# Makes the DTMF test signals with sox (and espeak-ng for speech) into the
# folder given (default: beside this script). Every tone file holds the 16
# keys "0123456789*#ABCD" in order after 200 ms of silence, 8000 Hz mono
# 16-bit WAV. Names: <what>.wav; the test scripts know what each holds.
set -euo pipefail
out=${1:-$(dirname "$0")}
mkdir -p "$out"
keys="0123456789*#ABCD"
rows=(697 770 852 941)
cols=(1209 1336 1477 1633)
table="147*2580369#ABCD"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# seq NAME TONE_S PAUSE_S LOW_AMP HIGH_AMP LOW_FREQ_FACTOR [HIGH_FREQ_FACTOR]
seq() {
  local name=$1 ton=$2 pause=$3 alo=$4 ahi=$5 ff=$6 ffh=${7:-$6} parts=()
  sox -n -r 8000 -b 16 -c 1 "$tmp/lead.wav" trim 0 0.2
  sox -n -r 8000 -b 16 -c 1 "$tmp/pause.wav" trim 0 "$pause"
  parts+=("$tmp/lead.wav")
  local i k idx fl fh
  for ((i = 0; i < ${#keys}; i++)); do
    k=${keys:i:1}
    idx=$(expr index "$table" "$k")
    idx=$((idx - 1))
    fl=$(echo "${rows[idx % 4]} * $ff" | bc -l)
    fh=$(echo "${cols[idx / 4]} * $ffh" | bc -l)
    sox -n -r 8000 -b 16 -c 1 "$tmp/k$i.wav" synth "$ton" sine "$fl" sine "$fh" remix "1v$alo,2v$ahi"
    parts+=("$tmp/k$i.wav" "$tmp/pause.wav")
  done
  sox "${parts[@]}" "$out/$name.wav"
}

# Normal level: each tone at 0.3 of full scale (-10.5 dBFS).
seq clean 0.1 0.1 0.3 0.3 1
seq fast40 0.04 0.04 0.3 0.3 1
seq short30 0.03 0.1 0.3 0.3 1
seq pause20 0.1 0.02 0.3 0.3 1
seq level_m3 0.1 0.1 0.7 0.7 1
seq level_m20 0.1 0.1 0.1 0.1 1
seq level_m30 0.1 0.1 0.0316 0.0316 1
seq off_p15 0.1 0.1 0.3 0.3 1.015
seq off_m15 0.1 0.1 0.3 0.3 0.985
seq off_p35 0.1 0.1 0.3 0.3 1.035
seq off_m35 0.1 0.1 0.3 0.3 0.965
# One group 3.5 % off, the other exact.
seq off_lo_p35 0.1 0.1 0.3 0.3 1.035 1
seq off_lo_m35 0.1 0.1 0.3 0.3 0.965 1
seq off_hi_p35 0.1 0.1 0.3 0.3 1 1.035
seq off_hi_m35 0.1 0.1 0.3 0.3 1 0.965
# Twist: the high group louder (+) or softer (-) than the low group.
seq twist_p4 0.1 0.1 0.2 0.317 1
seq twist_p8 0.1 0.1 0.15 0.377 1
seq twist_m4 0.1 0.1 0.317 0.2 1
seq twist_m8 0.1 0.1 0.377 0.15 1

# White noise under the clean keys at a signal-to-noise ratio (power of
# the pair against the noise over the whole band).
len=$(soxi -D "$out/clean.wav")
sox -R -n -r 8000 -b 16 -c 1 "$tmp/noise.wav" synth "$len" whitenoise vol 0.5
sig=$(sox "$out/clean.wav" -n trim 0.2 0.1 stat 2>&1 | awk '/RMS +amplitude/ {print $3}')
nrms=$(sox "$tmp/noise.wav" -n stat 2>&1 | awk '/RMS +amplitude/ {print $3}')
for snr in 20 15 12; do
  g=$(echo "$sig / e(l(10) * $snr / 20) / $nrms" | bc -l)
  sox -m -v 1 "$out/clean.wav" -v "$g" "$tmp/noise.wav" "$out/snr$snr.wav"
done

# Speech for talk-off: no digit may be heard in it.
espeak-ng -v en -s 160 -w "$tmp/speech.wav" \
  "This is a test of the gateway. The station is listening on the repeater input, and \
   operators may call at any time. Weather tonight: clear skies, light winds from the north \
   west, temperatures near four degrees. Please keep your transmissions short and identify \
   with your call sign. Seventy three from the club station, see you on the net next week. \
   One two three, testing, testing. The quick brown fox jumps over the lazy dog. \
   Whiskey, tango, foxtrot, echo, bravo, hotel, sierra, yankee, zulu."
espeak-ng -v en+f3 -s 140 -p 70 -w "$tmp/speech2.wav" \
  "Hello everyone, this is the evening net. Check in with your name and location. \
   Anyone with emergency or priority traffic, please call now. Nothing heard, we continue."
sox "$tmp/speech.wav" "$tmp/speech2.wav" -r 8000 -b 16 -c 1 "$out/speech.wav" gain -n -3
