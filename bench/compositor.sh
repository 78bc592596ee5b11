#!/usr/bin/env bash
# The layers stage of a long job with many still overlays, side by side with
# the physical floor: one plain encode of the render's own output with the CPU
# encoder's own arguments, and a testsrc2 encode of the same length, size and
# rate. Run by hand after a build:
#   bench/compositor.sh [--minutes N] [build folder]
# Job: N (default 10) minutes of plain colour scenes (10 s each) at 1280x720
# and 30 fps, no sound, with 48 still overlays spread over the length, each
# from one of ten photo-like 4000x3000 JPEGs (detail and noise, 4:2:0), drawn
# at 30 %, 40 % or 50 % of the width with 0.5 s fades; 48 overlays go through
# time chunks. Prints wall times, seconds per stage (from the progress
# events), ratios and the peak resident memory of the program and of its
# largest ffmpeg child. Needs ffmpeg and python3.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
minutes=10
if [ "${1:-}" = "--minutes" ]; then minutes="$2"; shift 2; fi
build="${1:-$here/build}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" TMPDIR="$work/tmp"
mkdir -p "$HOME" "$TMPDIR" "$work/pictures"

python3 - "$here/bench" "$build" "$work" "$minutes" <<'PY'
import os, sys
sys.path.insert(0, sys.argv[1])
import render_bench
build, work, minutes = sys.argv[2], sys.argv[3], float(sys.argv[4])
pictures = render_bench.make_photos(os.path.join(work, "pictures"))
total_ms = int(minutes * 60000)
width, height, fps, overlays = 1280, 720, 30, 48
job = {"fps": fps, "width": width, "height": height, "outPath": os.path.join(work, "out.mp4"),
       "scenes": [], "caption": render_bench.CAPTION_OFF, "overlays": []}
scene_ms = 10000
for start in range(0, total_ms, scene_ms):
    job["scenes"].append({"visualKind": "color", "durationMs": min(scene_ms, total_ms - start)})
gap = total_ms // overlays
for k in range(overlays):
    job["overlays"].append({"path": pictures[k % len(pictures)], "kind": "image",
                            "startMs": k * gap, "durationMs": gap * 4 // 5,
                            "x": 0.3 + 0.4 * (k % 3) / 2, "y": 0.35 + 0.3 * (k % 2),
                            "scale": (0.3, 0.4, 0.5)[k % 3], "opacity": 1.0 if k % 4 else 0.8,
                            "fadeMs": 500})

run = render_bench.RenderRun(build, job)
seconds = total_ms / 1000
plain = render_bench.plain_encode(job["outPath"], os.path.join(work, "plain.mp4"))
testsrc = render_bench.testsrc_encode(width, height, fps, seconds, os.path.join(work, "testsrc.mp4"))
stages = run.stage_seconds()
layers = dict(stages).get("layers", 0.0)
print(f"job: {len(job['scenes'])} colour scenes, {seconds:.0f} s at {width}x{height}@{fps}, "
      f"{overlays} still overlays from 4000x3000 JPEGs")
print(f"render_video: {run.seconds:.2f} s; per stage: " +
      ", ".join(f"{phase} {at:.2f} s" for phase, at in stages))
print(f"plain encode of the output: {plain:.2f} s; testsrc2 encode: {testsrc:.2f} s")
print(f"layers stage / plain encode: {layers / plain:.2f}; whole render / plain encode: "
      f"{run.seconds / plain:.2f}; whole render / testsrc2: {run.seconds / testsrc:.2f}")
print(f"peak RSS: the program {run.program_peak / 1024:.0f} MiB, "
      f"its largest ffmpeg child {run.child_peak / 1024:.0f} MiB")
PY
