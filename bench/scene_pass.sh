#!/usr/bin/env bash
# The scene pass and the join of a fixed job, side by side with the physical
# floor: one plain encode of the joined picture with the CPU encoder's own
# arguments, and a testsrc2 encode of the same length, size and rate (x264
# finds testsrc2 cheaper than photographs). Run by hand after a build:
#   bench/scene_pass.sh [--scenes N] [build folder]
# Job: N (default 10) scenes of 3 s from photo-like 4000x3000 JPEGs (detail
# and noise, 4:2:0), 1080x1920 at 30 fps, three camera keys each, 0.5 s
# dissolves. Prints wall times, ratios, peak resident memory and the time the
# frame-sized picture copies take. `--scenes 40` against 10 shows memory flat
# in the job's length. Needs ffmpeg and python3.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
scenes=10
if [ "${1:-}" = "--scenes" ]; then scenes="$2"; shift 2; fi
build="${1:-$here/build}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" TMPDIR="$work/tmp"
mkdir -p "$HOME" "$TMPDIR" "$work/pictures" "$work/copies"

python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import render_bench; render_bench.make_photos(sys.argv[2])' \
  "$here/bench" "$work/pictures"
"$build/bin/reelbinder-bench-stills" 1080 1920 "$work/copies" "$work"/pictures/pic*.jpg | tail -1

python3 - "$here/bench" "$build" "$work" "$scenes" <<'PY'
import os, sys
sys.path.insert(0, sys.argv[1])
import render_bench
build, work, scenes = sys.argv[2], sys.argv[3], int(sys.argv[4])
job = {"fps": 30, "width": 1080, "height": 1920, "outPath": os.path.join(work, "out.mp4"),
       "scenes": [], "caption": render_bench.CAPTION_OFF}
for i in range(scenes):
    scene = {"visualKind": "image", "visualPath": os.path.join(work, "pictures", f"pic{i % 10}.jpg"),
             "durationMs": 3000,
             "kenBurns": {"startZoom": 1, "endZoom": 1.3, "startX": 0.5, "startY": 0.5,
                          "endX": 0.5, "endY": 0.5,
                          "keys": [{"ms": 0, "zoom": 1, "x": 0.5, "y": 0.5},
                                   {"ms": 1500, "zoom": 1.2, "x": 0.4, "y": 0.5},
                                   {"ms": 3000, "zoom": 1.35, "x": 0.6, "y": 0.45}]}}
    if i > 0:
        scene["transition"] = {"kind": "dissolve", "durationMs": 500}
    job["scenes"].append(scene)

run = render_bench.RenderRun(build, job)
pass_start = pass_end = None
for at, name, payload in run.events:
    if name == "render://encoder" and pass_start is None:
        pass_start = at
    if pass_start is not None and pass_end is None and payload.get("phase") not in (None, "scenes", "concat", "prepare"):
        pass_end = at
pass_end = pass_end or run.seconds
combined = os.path.join(os.environ["TMPDIR"], "reelbinder", "segments", "combined.mp4")
seconds = scenes * 3
plain = render_bench.plain_encode(combined, os.path.join(work, "plain.mp4"))
testsrc = render_bench.testsrc_encode(1080, 1920, 30, seconds, os.path.join(work, "testsrc.mp4"))
scene_pass = pass_end - pass_start
print(f"job: {scenes} scenes x 3 s at 1080x1920@30 ({seconds} s of video)")
print(f"scene pass + join: {scene_pass:.2f} s (whole command {run.seconds:.2f} s)")
print(f"plain encode of the same picture: {plain:.2f} s; testsrc2 encode: {testsrc:.2f} s")
print(f"ratio to the same-picture encode: {scene_pass / plain:.2f} (goal <= 1.2); to testsrc2: {scene_pass / testsrc:.2f}")
print(f"peak RSS: the program {run.program_peak / 1024:.0f} MiB, its largest ffmpeg child {run.child_peak / 1024:.0f} MiB, "
      f"all together {run.total_peak / 1024:.0f} MiB")
PY
