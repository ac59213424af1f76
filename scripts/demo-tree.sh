#!/usr/bin/env bash
# Lays out a sample card in an installed cartpick folder: ROM folders that
# show what the picker lists and what it leaves out, and a stand-in
# `vantelo` that only says what it would start.
# Usage: scripts/demo-tree.sh DIR
set -euo pipefail
dir=${1:?usage: $0 DIR}
cd "$dir"

# Writes to stdout (the picker's) and to vantelo.log for whoever asks later.
cat >vantelo.tmp <<'EOF'
#!/bin/sh
# Stand-in for the emulator: says what it would start, and nothing else.
line="vantelo stand-in: would start $1"
printf '%s\n' "$line"
printf '%s\n' "$line" >vantelo.log
EOF
chmod 755 vantelo.tmp
mv vantelo.tmp vantelo

rom() {
  mkdir -p "$(dirname "$1")"
  # A few bytes standing in for a cartridge image; the picker only reads names.
  printf 'not really a ROM\n' >"$1"
}

# Seven entries in Games: more than one page. Folders come first, then ROMs,
# each in byte order (upper case before lower case).
rom "Games/Archive.ZIP"                                  # upper-case extension
rom "Games/$(printf 'Caf\351 Racer.sms')"                # a space and a Latin-1 byte (e-acute)
mkdir -p "Games/Collection.zip"                          # a folder named like a ROM: listed twice
rom "Games/Collection.zip/Puzzle Pack.gg"
rom "Games/Game Gear/Columns.gg"
rom "Games/Game Gear/Shinobi.GG"
rom "Games/Game Gear/Sonic Chaos.Gg"
rom "Games/Master System/Alex Kidd in Miracle World.sms"
rom "Games/Master System/Out Run.sms"
rom "Games/Master System/Phantasy Star.sms"
rom "Games/Master System/Sonic The Hedgehog.SMS"
rom "Games/Master System/Wonder Boy III.sms"
# Not listed: not a ROM name, or too short to count as one.
printf 'ROMs live in the folders beside this file.\n' >"Games/readme.txt"
rom "Games/a.gg"
rom "Games/Game Gear/.gg"
