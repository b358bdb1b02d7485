#!/usr/bin/python3
"""The DTMF decoder on sox-made signals, beside multimon-ng and spandsp.

Asserted: the clean keys at normal level, 40 ms tones with 40 ms pauses,
and tones 1.5 % off. Measured and printed only: 3.5 % off (should be
rejected), twist, noise, level, duration and talk-off on speech.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import wave

KEYS = "0123456789*#ABCD"
# What the audio thread configures by default: silence 800, quality 25,
# one block to confirm.
OURS = [("ours", 1), ("ours c3", 3)]


def missing(what):
    strict = os.environ.get("TRESSEL_REQUIRE_PEERS") == "1" or os.environ.get("CI") == "true"
    print(f"{what} is not available", file=sys.stderr)
    sys.exit(1 if strict else 77)


ap = argparse.ArgumentParser()
ap.add_argument("--probe", required=True)
ap.add_argument("--spandsp", default="")
ap.add_argument("--make", required=True)
args = ap.parse_args()

for tool in ("sox", "soxi", "espeak-ng", "multimon-ng", "bc"):
    if shutil.which(tool) is None:
        missing(tool)
if not os.access(args.probe, os.X_OK):
    missing(args.probe)
if not args.spandsp or not os.access(args.spandsp, os.X_OK):
    missing("the spandsp DTMF helper (libspandsp-dev)")


def lcs(a, b):
    prev = [0] * (len(b) + 1)
    for x in a:
        cur = [0]
        for j, y in enumerate(b):
            cur.append(prev[j] + 1 if x == y else max(prev[j + 1], cur[j]))
        prev = cur
    return prev[-1]


def by_file(output):
    got = {}
    for line in output.splitlines():
        name, _, digits = line.partition(" ")
        got[os.path.basename(name)] = digits.strip()
    return got


with tempfile.TemporaryDirectory(prefix="tressel_dtmf_") as tmp:
    subprocess.run(["bash", args.make, tmp], check=True, stdout=subprocess.DEVNULL)
    names = sorted(f[:-4] for f in os.listdir(tmp) if f.endswith(".wav"))
    raws = []
    for n in names:
        with wave.open(os.path.join(tmp, n + ".wav")) as w:
            assert w.getframerate() == 8000 and w.getnchannels() == 1 and w.getsampwidth() == 2
            data = w.readframes(w.getnframes())
        raw = os.path.join(tmp, n + ".raw")
        with open(raw, "wb") as f:
            f.write(data)
        raws.append(raw)

    results = {}
    for label, confirm in OURS:
        out = subprocess.run([args.probe, "dtmf", str(confirm), "800", "25"] + raws,
                             capture_output=True, text=True, check=True).stdout
        results[label] = {k[:-4]: v for k, v in by_file(out).items()}
    out = subprocess.run([args.spandsp] + raws, capture_output=True, text=True, check=True).stdout
    results["spandsp"] = {k[:-4]: v for k, v in by_file(out).items()}
    results["multimon-ng"] = {}
    for n in names:
        out = subprocess.run(["multimon-ng", "-q", "-a", "DTMF", "-t", "wav", os.path.join(tmp, n + ".wav")],
                             capture_output=True, text=True, check=True).stdout
        results["multimon-ng"][n] = "".join(l.split(":", 1)[1].strip() for l in out.splitlines()
                                            if l.startswith("DTMF:"))

columns = [label for label, _ in OURS] + ["multimon-ng", "spandsp"]


def cell(name, col):
    got = results[col].get(name, "")
    if name == "speech":
        return f"{len(got)} false" + (f" ({got})" if got else "")
    hit = lcs(KEYS, got)
    extra = len(got) - hit
    return f"{hit}/16" + (f" +{extra}" if extra else "")


print(f"{'signal':<12}" + "".join(f"{c:>22}" for c in columns))
for n in names:
    print(f"{n:<12}" + "".join(f"{cell(n, c):>22}" for c in columns))

failures = []
for n in ("clean", "fast40", "off_p15", "off_m15"):
    for label, _ in OURS:
        # Three agreeing blocks need longer, cleaner tones: only the
        # clean keys are asserted there.
        if label != "ours" and n != "clean":
            continue
        if results[label][n] != KEYS:
            failures.append(f"{label}: {n}: heard {results[label][n]!r}, want {KEYS!r}")
# The signals themselves must be right: both references hear the clean keys.
for ref in ("multimon-ng", "spandsp"):
    if results[ref]["clean"] != KEYS:
        failures.append(f"{ref}: clean: heard {results[ref]['clean']!r}; the fixture is wrong")
if failures:
    print("\n".join(failures), file=sys.stderr)
    sys.exit(1)
print("DTMF decoder hears the clean, fast and 1.5 % off keys")
