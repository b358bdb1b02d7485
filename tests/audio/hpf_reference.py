#!/usr/bin/python3
"""The high-pass filter against scipy's Butterworth design.

The filter runs in our probe program; scipy.signal.butter(2S, 300,
'highpass', fs=8000, output='sos') is the reference for S sections.
"""
import argparse
import os
import subprocess
import sys
import tempfile


def missing(what):
    strict = os.environ.get("TRESSEL_REQUIRE_PEERS") == "1" or os.environ.get("CI") == "true"
    print(f"{what} is not available", file=sys.stderr)
    sys.exit(1 if strict else 77)


try:
    import numpy as np
    from scipy import signal
except ImportError:
    missing("python3-scipy / python3-numpy")

ap = argparse.ArgumentParser()
ap.add_argument("--probe", required=True)
args = ap.parse_args()
if not os.access(args.probe, os.X_OK):
    missing(args.probe)


def run(order, gain, mode, samples):
    out = subprocess.run([args.probe, "hpf", str(order), str(gain), mode],
                         input=samples.astype("<i2").tobytes(), capture_output=True, check=True).stdout
    return np.frombuffer(out, dtype="<f4" if mode == "float" else "<i2").astype(np.float64)


def reference(order):
    sections = max(5, min(40, order)) // 2
    return signal.butter(2 * sections, 300, "highpass", fs=8000, output="sos")


failures = []

# Magnitude: our impulse response against the design, within 0.05 dB
# wherever the reference is above -60 dB.
n = 1 << 16
imp = np.zeros(n)
imp[0] = 10000
for order in (4, 10, 40):
    h = run(order, 1.0, "float", imp) / 10000
    ours = 20 * np.log10(np.maximum(np.abs(np.fft.rfft(h)), 1e-30))
    freqs = np.fft.rfftfreq(n, 1 / 8000)
    _, ref = signal.sosfreqz(reference(order), worN=freqs, fs=8000)
    refdb = 20 * np.log10(np.maximum(np.abs(ref), 1e-30))
    band = refdb > -60
    worst = np.max(np.abs(ours[band] - refdb[band]))
    print(f"order {order}: magnitude within {worst:.4f} dB of scipy above -60 dB "
          f"({band.sum()} bins from {freqs[band][0]:.1f} Hz)")
    if worst > 0.05:
        failures.append(f"order {order}: magnitude off by {worst:.4f} dB")

# A noise file made by sox: our single-precision output against scipy's
# double-precision filtering of the same samples.
with tempfile.TemporaryDirectory(prefix="tressel_hpf_") as tmp:
    noise_path = os.path.join(tmp, "noise.raw")
    try:
        subprocess.run(["sox", "-R", "-n", "-r", "8000", "-b", "16", "-c", "1", "-e", "signed-integer",
                        "-t", "raw", noise_path, "synth", "5", "whitenoise", "vol", "0.5"], check=True)
    except FileNotFoundError:
        missing("sox")
    noise = np.fromfile(noise_path, dtype="<i2").astype(np.float64)
for order in (4, 10, 40):
    ours = run(order, 1.0, "float", noise)
    ref = signal.sosfilt(reference(order), noise)
    err = ours - ref
    rel = 20 * np.log10(np.sqrt(np.mean(err ** 2)) / np.sqrt(np.mean(ref ** 2)))
    print(f"order {order}: noise output differs from double precision by {rel:.1f} dB "
          f"(largest {np.max(np.abs(err)):.3f} LSB)")
    if rel > -60 or np.max(np.abs(err)) > 4:
        failures.append(f"order {order}: noise output off by {rel:.1f} dB")

    # The int16 path with gain 3: clipped at +-32767, never -32768, and
    # rounded to nearest elsewhere.
    loud = run(order, 3.0, "int16", noise)
    want = np.clip(np.round(signal.sosfilt(reference(order), noise) * 3), -32767, 32767)
    if loud.min() < -32767 or loud.max() > 32767:
        failures.append(f"order {order}: int16 output outside +-32767")
    clipped = int(np.sum(np.abs(want) == 32767))
    off = np.max(np.abs(loud - want))
    print(f"order {order}: gain 3 int16 path, {clipped} samples clipped, largest difference {off:.0f} LSB")
    # The float path's own bound, times the gain, plus the rounding.
    if off > 4 * 3 + 1 or clipped == 0:
        failures.append(f"order {order}: int16 path off by {off} LSB ({clipped} clipped)")

if failures:
    print("\n".join(failures), file=sys.stderr)
    sys.exit(1)
print("high-pass filter matches scipy")
