#!/bin/sh
# Rebuilds the INI fixtures: files on which a save once changed what the file
# means or wrote a file that no longer loaded (found by the round-trip fuzz
# target, which also takes this folder as seeds).
set -e
cd "$(dirname "$0")"
# A key-less section, then a line starting with a byte order mark that is not
# skipped (line 2), so the line is ignored.
printf '[A]\n\357\273\277[ ]\n' > bom_on_line_2.ini
# Two marks: one is skipped, the line behind it is no header.
printf '\357\273\277\357\273\277[A]\nk=v\n' > two_boms.ini
# An ordinary file with comments, repeated sections and keys.
printf '; radio\n[Radio]\nCallsign = X1Y \n[Server]\nPort=5200\n\n[radio]\ncallsign=X2Z\n' > plain.ini
