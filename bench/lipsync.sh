#!/usr/bin/env bash
# Wall time of the lip-sync analysis of one minute of speech (espeak-ng, resampled
# by ffmpeg to 16 kHz mono floats as avatar_voice decodes it). It should take
# well under a second.
#
# usage: bench/lipsync.sh [build folder]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
text="$(sed -n '1,40p' /usr/share/common-licenses/GPL-3 | tr -s ' \n' ' ')"
espeak-ng -w "$work/speech.wav" "$text"
ffmpeg -nostdin -hide_banner -loglevel error -i "$work/speech.wav" -t 60 -ac 1 -ar 16000 \
  -f f32le "$work/speech.f32"
"$build/bin/reelbinder-bench-lipsync" "$work/speech.f32" 5
