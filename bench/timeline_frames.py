#!/usr/bin/env python3
"""timeline_frames.py [--jobs N] [--seed S] [--keep FOLDER] [build folder]

Jobs through render_video, each frame checked against the timeline: first
the five jobs of short scenes that once lost pictures (a 3 s clip then ten
20 ms pictures at 30 and at 24 fps; forty 10 ms pictures then a 3 s clip at
1 fps; seven 499 ms pictures then a 2 s clip at 1 fps; sixty 16 ms pictures
then a 1 s clip at 60 fps), a clip 400 ms into the timeline at 1 fps, then N
random jobs.

Each random job (320 x 180, narrated by a tone as long as the job) has 1 to 8
scenes of plain-colour pictures, each its own colour: about a third of them
shorter than 60 ms (0 ms included), the rest 100 ms to 3 s, about half under
a camera (so both ffmpeg and the program draw scenes), at 1 to 60 fps; about
one scene in five is instead a timed clip, whose colour changes every 0.25 s
through eight colours, so that a frame shows which moment of the clip it
took.

For every video it checks, from outside:
- the frame count: every frame whose time (k / fps) lies before the end of
  the timeline, and at least one;
- each frame's colour: the scene on screen at its time on the timeline (in
  a timed clip, the clip's frame on screen at that time: a scene that starts
  between two frame times shows its first frame a little into itself; a
  clip scene that starts on a frame's time keeps ffmpeg's own rounding, up
  to half a frame late, counted apart);
- lost scenes: scenes that span a frame's time but show in no frame;
- the frames' time stamps (ffprobe): evenly spaced, 1 / fps apart;
- "non monotonically increasing dts" when ffmpeg decodes the video;
- the sound's length against the picture's (within one frame, however short
  the picture).

Prints one line per job that breaks any of these, then the totals.
"""

import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from fractions import Fraction

LEVELS = (0, 85, 170, 255)
PALETTE = [(r, g, b) for r in LEVELS for g in LEVELS for b in LEVELS]
GREY = len(PALETTE)  # the clip's colour, after the pictures'
PALETTE.append((128, 128, 128))
W, H = 320, 180
CLIP_FPS = 25  # the timed clip's own rate: its colour changes on its first frame at or after each 0.25 s


def timed_colour(t):
    """The palette colour of the timed clip's frame on screen at clip time t: a cube corner, by quarter second."""
    frame = int(t * CLIP_FPS + 1e-9) / CLIP_FPS
    idx = int(frame * 4 + 1e-9) % 8
    return PALETTE.index((255 * (idx & 1), 255 * (idx >> 1 & 1), 255 * (idx >> 2 & 1)))
CAPTION = {"enabled": False, "font": "DejaVu Sans", "size": 48, "color": "#ffffff",
           "outlineColor": "#000000", "outlineSize": 2, "position": "bottom",
           "wordsPerCaption": 3, "highlightCurrentWord": False, "highlightStyle": "color",
           "highlightColor": "#ffcc00", "highlightBgColor": "#000000"}


def describe(lengths):
    """Scene lengths in ms, a run of equal ones as count x length."""
    parts, k = [], 0
    while k < len(lengths):
        j = k
        while j < len(lengths) and lengths[j] == lengths[k]:
            j += 1
        parts.append(f"{j - k}x{lengths[k]}" if j - k > 2 else ", ".join([str(lengths[k])] * (j - k)))
        k = j
    return "[" + ", ".join(parts) + "]"


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, **kw)


def ffmpeg_of(build):
    return os.path.join(build, "bin", "ffmpeg")


def issue_jobs():
    def clip(ms):
        return {"ms": ms, "camera": False, "clip": True}

    def pictures(count, ms):
        return [{"ms": ms, "camera": False} for _ in range(count)]

    flashes = [clip(3000)] + pictures(10, 20)
    jobs = [(30, flashes), (24, flashes), (1, pictures(40, 10) + [clip(3000)]),
            (1, pictures(7, 499) + [clip(2000)]), (60, pictures(60, 16) + [clip(1000)]),
            (1, pictures(1, 400) + [{"ms": 3000, "camera": False, "timed": True}])]
    return [(fps, scenes, [GREY if s.get("clip") else k % GREY for k, s in enumerate(scenes)])
            for fps, scenes in jobs]


def make_job(rng):
    fps = rng.randint(1, 60)
    scenes = []
    for _ in range(rng.randint(1, 8)):
        ms = rng.randint(0, 60) if rng.random() < 1 / 3 else rng.randint(100, 3000)
        scenes.append({"ms": ms, "camera": rng.random() < 0.5, "timed": rng.random() < 0.2})
    colours = rng.sample(range(GREY), len(scenes))
    return fps, scenes, colours


def expected_frames(lengths, fps):
    """The scene each frame shows: frame k shows the scene whose span holds k / fps,
    and how far into that scene k / fps lies, in seconds."""
    ends, clock = [], 0
    for ms in lengths:
        clock += ms
        ends.append(clock)
    shown, i, k = [], 0, 0
    while 1000 * k < clock * fps:
        while 1000 * k >= ends[i] * fps:
            i += 1
        shown.append((i, Fraction(k, fps) - Fraction(ends[i] - lengths[i], 1000)))
        k += 1
    return shown or [(len(lengths) - 1, Fraction(0))]


def nearest(pixel):
    return min(range(len(PALETTE)), key=lambda c: sum((a - b) ** 2 for a, b in zip(PALETTE[c], pixel)))


def check_job(build, work, n, fps, scenes, colours, tone):
    job = {"fps": fps, "width": W, "height": H, "outPath": os.path.join(work, f"job{n}.mp4"),
           "caption": CAPTION, "scenes": [],
           "narration": {"path": tone, "volume": 1.0}}
    for s, (scene, c) in enumerate(zip(scenes, colours)):
        if scene.get("timed"):
            clip = os.path.join(work, "timed.mp4")
            if not os.path.exists(clip):
                quarter = f"floor(floor(T*{CLIP_FPS}+1e-6)/{CLIP_FPS}*4+1e-6)"
                geq = ":".join(f"{ch}='255*mod(floor({quarter}/{2 ** b}),2)'"
                               for ch, b in (("r", 0), ("g", 1), ("b", 2)))
                run([ffmpeg_of(build), "-v", "error", "-y", "-f", "lavfi", "-i",
                     f"color=c=black:s={W}x{H}:r={CLIP_FPS}:d=4,format=gbrp,geq={geq}",
                     "-c:v", "libx264", "-pix_fmt", "yuv420p", clip], check=True)
            job["scenes"].append({"visualKind": "video", "visualPath": clip, "durationMs": scene["ms"],
                                  "origin": f"S{s}"})
            continue
        if scene.get("clip"):
            clip = os.path.join(work, "grey.mp4")
            if not os.path.exists(clip):
                run([ffmpeg_of(build), "-v", "error", "-y", "-f", "lavfi", "-i", f"color=c=0x808080:s={W}x{H}:r=30:d=4",
                     "-c:v", "libx264", "-pix_fmt", "yuv420p", clip], check=True)
            job["scenes"].append({"visualKind": "video", "visualPath": clip, "durationMs": scene["ms"],
                                  "origin": f"S{s}"})
            continue
        picture = os.path.join(work, f"colour{c}.png")
        if not os.path.exists(picture):
            r, g, b = PALETTE[c]
            run([ffmpeg_of(build), "-v", "error", "-y", "-f", "lavfi", "-i",
                 f"color=c=0x{r:02X}{g:02X}{b:02X}:s=80x60", "-frames:v", "1", picture], check=True)
        entry = {"visualKind": "image", "visualPath": picture, "durationMs": scene["ms"], "origin": f"S{s}"}
        if scene["camera"]:
            entry["kenBurns"] = {"startZoom": 1.0, "endZoom": 1.2, "startX": 0.5, "startY": 0.5,
                                 "endX": 0.5, "endY": 0.5, "keys": []}
        job["scenes"].append(entry)
    env = dict(os.environ, TMPDIR=os.path.join(work, "tmp"))
    os.makedirs(env["TMPDIR"], exist_ok=True)
    answer = run([os.path.join(build, "bin", "reelbinder-invoke"), "render_video", json.dumps({"req": job})],
                 env=env)
    out = job["outPath"]
    if not os.path.exists(out):
        return {"failed": (answer.stdout + answer.stderr)[-300:]}

    raw = subprocess.run([ffmpeg_of(build), "-v", "error", "-i", out, "-vf", "scale=8:6", "-f", "rawvideo",
                          "-pix_fmt", "rgb24", "-"], capture_output=True, check=True).stdout
    frames = [raw[i:i + 144] for i in range(0, len(raw), 144)]
    seen = [nearest(f[3 * (3 * 8 + 4):3 * (3 * 8 + 4) + 3]) for f in frames]
    lengths = [s["ms"] for s in scenes]
    want = expected_frames(lengths, fps)

    starts = [sum(lengths[:i]) for i in range(len(lengths))]

    def fits(colour, shown):
        i, t = shown
        if not scenes[i].get("timed"):
            return colour == colours[i]
        # A frame time within a millisecond of the clip's own frame may take either.
        return colour in {timed_colour(float(t) + d) for d in (-0.001, 0, 0.001)}

    def late_on_grid(colour, shown):
        """A timed clip's frame taken up to half a frame late, by ffmpeg's own rounding, in a
        scene that starts on a frame's time (kept so, for the same graphs and bytes as before)."""
        i, t = shown
        return (scenes[i].get("timed") and starts[i] * fps % 1000 == 0 and
                colour in {timed_colour(float(t) + 0.5 / fps + d) for d in (-0.001, 0.001)})

    late = sum(1 for a, b in zip(seen, want) if not fits(a, b) and late_on_grid(a, b))
    wrong = sum(1 for a, b in zip(seen, want) if not fits(a, b) and not late_on_grid(a, b)) + \
        abs(len(seen) - len(want))
    spanning = {i for i, _ in want}
    lost = sorted(i for i in spanning
                  if not any(fits(c, w) or late_on_grid(c, w) for c, w in zip(seen, want) if w[0] == i))

    probe = json.loads(run([os.path.join(build, "bin", "ffprobe") if os.path.exists(
        os.path.join(build, "bin", "ffprobe")) else "ffprobe", "-v", "error", "-show_entries",
        "packet=pts,codec_type:stream=codec_type,duration,time_base", "-of", "json", out]).stdout)
    video_tb = next(Fraction(s["time_base"]) for s in probe["streams"] if s["codec_type"] == "video")
    sound_s = next(float(s["duration"]) for s in probe["streams"] if s["codec_type"] == "audio")
    pts = sorted(int(p["pts"]) for p in probe["packets"] if p["codec_type"] == "video")
    step = Fraction(1, fps) / video_tb
    uneven = sum(1 for k, p in enumerate(pts) if p - pts[0] != k * step)
    decode = run([ffmpeg_of(build), "-v", "warning", "-i", out, "-f", "null", "-"]).stderr
    dts = decode.count("non monotonically increasing dts")
    picture_s = len(seen) / fps
    return {"frames": len(seen), "want": len(want), "wrong": wrong, "late": late, "lost": lost, "uneven": uneven,
            "dts": dts, "sound_off": abs(sound_s - picture_s) > 1 / fps + 1e-3,
            "sound_s": sound_s, "picture_s": picture_s}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--jobs", type=int, default=160)
    parser.add_argument("--seed", type=int, default=84)
    parser.add_argument("--keep")
    parser.add_argument("build", nargs="?", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    work = args.keep or tempfile.mkdtemp(prefix="timeline_frames_")
    os.makedirs(work, exist_ok=True)
    tone = os.path.join(work, "tone.wav")
    run([ffmpeg_of(build), "-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=440:d=30", "-ac", "2", tone],
        check=True)
    rng = random.Random(args.seed)
    totals = {"jobs": 0, "failed": 0, "losing": 0, "lost": 0, "wrong_frames": 0, "late": 0, "count_off": 0,
              "uneven": 0, "dts": 0, "sound_off": 0}
    started = time.time()
    fixed = issue_jobs()
    for n in range(len(fixed) + args.jobs):
        fps, scenes, colours = fixed[n] if n < len(fixed) else make_job(rng)
        result = check_job(build, work, n, fps, scenes, colours, tone)
        totals["jobs"] += 1
        lengths = describe([s["ms"] for s in scenes])
        if "failed" in result:
            totals["failed"] += 1
            print(f"job {n}: {fps} fps {lengths}: failed: {result['failed']}")
            continue
        bad = []
        if result["lost"]:
            totals["losing"] += 1
            totals["lost"] += len(result["lost"])
            bad.append(f"lost scenes {result['lost']}")
        if result["wrong"]:
            totals["wrong_frames"] += 1
            bad.append(f"{result['wrong']} frames off the timeline")
        if result["late"]:
            totals["late"] += 1
            bad.append(f"{result['late']} clip frames up to half a frame late in scenes on the grid")
        if result["frames"] != result["want"]:
            totals["count_off"] += 1
            bad.append(f"{result['frames']} frames, not {result['want']}")
        if result["uneven"]:
            totals["uneven"] += 1
            bad.append(f"{result['uneven']} uneven time stamps")
        if result["dts"]:
            totals["dts"] += 1
            bad.append(f"{result['dts']} dts warnings")
        if result["sound_off"]:
            totals["sound_off"] += 1
            bad.append(f"sound {result['sound_s']:.3f} s against picture {result['picture_s']:.3f} s")
        if bad or n < len(fixed):
            print(f"job {n}: {fps} fps {lengths}: {result['frames']} frames; " + ("; ".join(bad) or "as the timeline"))
        os.remove(os.path.join(work, f"job{n}.mp4"))
    print(f"{totals['jobs']} jobs in {time.time() - started:.0f} s: {totals['failed']} failed, "
          f"{totals['losing']} lose scenes ({totals['lost']} scenes), {totals['wrong_frames']} with frames off "
          f"the timeline, {totals['late']} with clip frames half a frame late on the grid, {totals['count_off']} with another frame count, {totals['uneven']} with uneven "
          f"time stamps, {totals['dts']} with dts warnings, {totals['sound_off']} with the sound off the "
          f"picture by more than a frame")
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
