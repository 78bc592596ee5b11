#!/usr/bin/env python3
"""Whether two builds render the same videos.

Run by hand after building both:  bench/same_frames.py OLD_BUILD NEW_BUILD

Renders three fixed jobs through render_video with each build and compares
the results frame by frame (identical frames, else the lowest PSNR of a
frame, which should stay at or above 50 dB where only a thread order
changes rounding), their lengths and frame counts, and their integrated
loudness (within 0.2 LU):
  (a) 1080x1920 stills under camera moves, joined by dissolves, whips, a
      slice, a zoom-through and cuts;
  (b) a mixed 1920x1080 job: a colour scene, a clip, a graphic card,
      still overlays, sound effects and music;
  (c) 3 minutes of 40 scenes at 640x360 with karaoke captions, narration
      and music, loudness on.
Needs ffmpeg, ffprobe and python3.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(HERE, "bench"))
import render_bench  # noqa: E402

FPS = 30


def camera(ms, k):
    return {"startZoom": 1, "endZoom": 1.3, "startX": 0.5, "startY": 0.5, "endX": 0.5, "endY": 0.5,
            "keys": [{"ms": 0, "zoom": 1, "x": 0.5, "y": 0.5},
                     {"ms": ms / 2, "zoom": 1.15 + 0.02 * k, "x": 0.45, "y": 0.5},
                     {"ms": ms, "zoom": 1.3, "x": 0.55, "y": 0.48}]}


def job_stills(work, pictures):
    kinds = [None, "dissolve", "whip", "dissolve", "slice", "zoom-through", None, "dissolve"]
    scenes = []
    for i, kind in enumerate(kinds):
        scene = {"visualKind": "image", "visualPath": pictures[i % len(pictures)], "durationMs": 2500,
                 "kenBurns": camera(2500, i)}
        if kind:
            scene["transition"] = {"kind": kind, "durationMs": 500}
        scenes.append(scene)
    return {"fps": FPS, "width": 1080, "height": 1920, "scenes": scenes, "caption": render_bench.CAPTION_OFF}


def job_mixed(work, pictures, build):
    clip = os.path.join(work, "clip.mp4")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=1280x720:r=30:d=4",
                    "-c:v", "libx264", "-pix_fmt", "yuv420p", clip], check=True)
    scenes = [
        {"visualKind": "color", "durationMs": 2000},
        {"visualKind": "video", "visualPath": clip, "durationMs": 2500,
         "transition": {"kind": "dissolve", "durationMs": 400}},
        {"visualKind": "image", "visualPath": pictures[1], "durationMs": 3000, "kenBurns": camera(3000, 1),
         "graphic": {"template": "statement", "text": "Forty per cent"}},
        {"visualKind": "image", "visualPath": pictures[2], "durationMs": 2500,
         "transition": {"kind": "fade", "durationMs": 300}, "fadeOutMs": 400},
    ]
    overlays = [{"path": pictures[3], "kind": "image", "startMs": 500, "durationMs": 3000, "x": 0.7, "y": 0.3,
                 "scale": 0.3, "opacity": 1.0, "fadeMs": 300},
                {"path": pictures[4], "kind": "image", "startMs": 6000, "durationMs": 2500, "x": 0.3, "y": 0.7,
                 "scale": 0.25, "opacity": 0.8, "fadeMs": 300}]
    music = os.path.join(build, "bin", "resources", "music", "calm_ambient.mp3")
    return {"fps": FPS, "width": 1920, "height": 1080, "scenes": scenes, "caption": render_bench.CAPTION_OFF,
            "overlays": overlays, "music": {"path": music, "volume": 0.5, "duck": 0.0},
            "sfx": {"volume": 0.8, "cues": [{"file": "whoosh.wav", "startMs": 1900}, {"file": "impact.wav", "startMs": 4500}]}}


def job_long(work, pictures, build):
    voice = os.path.join(work, "line.mp3")
    spec = os.path.join(work, "line.json")
    with open(spec, "w") as f:
        json.dump({"text": "The river wakes early and the boats drift past the bridge.", "voice": "gmw/en-US",
                   "rate": "+0%", "pitch": "+0Hz", "outPath": voice}, f)
    answer = json.loads(subprocess.run([os.path.join(build, "bin", "tts-sidecar"), "--synthesize", spec],
                                       check=True, capture_output=True, text=True).stdout)
    caption = dict(render_bench.CAPTION_OFF, enabled=True, highlightCurrentWord=True, animation="karaoke")
    scenes, clips = [], []
    for i in range(40):
        scene = {"visualKind": "image", "visualPath": pictures[i % len(pictures)], "durationMs": 4500,
                 "kenBurns": camera(4500, i % 5), "words": answer["words"]}
        if i % 3:
            scene["transition"] = {"kind": "dissolve", "durationMs": 500}
        if i % 7 == 3:
            scene = {"visualKind": "color", "durationMs": 4500, "words": answer["words"]}
        scenes.append(scene)
        clips.append({"path": voice, "startMs": i * 4500, "volume": 1.0})
    music = os.path.join(build, "bin", "resources", "music", "calm_ambient.mp3")
    return {"fps": FPS, "width": 640, "height": 360, "scenes": scenes, "caption": caption, "narrationClips": clips,
            "music": {"path": music, "volume": 0.5, "duck": 0.8}, "loudness": True}


def probe(path):
    data = json.loads(subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_streams", "-show_format",
                                      "-of", "json", path], check=True, capture_output=True, text=True).stdout)
    video = next(s for s in data["streams"] if s["codec_type"] == "video")
    return float(data["format"]["duration"]), int(video["nb_read_frames"])


def frame_hashes(path):
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:v", "-f", "framemd5", "-"],
                         check=True, capture_output=True, text=True).stdout
    return [line.split(",")[-1].strip() for line in out.splitlines() if line and not line.startswith("#")]


def lowest_psnr(a, b):
    log = subprocess.run(["ffmpeg", "-v", "info", "-i", a, "-i", b, "-lavfi", "[0:v][1:v]psnr=stats_file=-",
                          "-f", "null", "-"], capture_output=True, text=True).stdout
    values = [float(v) for v in re.findall(r"psnr_avg:(\S+)", log) if v != "inf"]
    return min(values) if values else float("inf")


def loudness(path):
    log = subprocess.run(["ffmpeg", "-v", "info", "-nostats", "-i", path, "-map", "0:a", "-af", "ebur128",
                          "-f", "null", "-"], capture_output=True, text=True).stderr
    found = re.findall(r"I:\s+(-?[\d.]+) LUFS", log)
    return float(found[-1]) if found else None


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: bench/same_frames.py OLD_BUILD NEW_BUILD")
    builds = [os.path.abspath(b) for b in sys.argv[1:]]
    work = tempfile.mkdtemp(prefix="same-frames-")
    try:
        os.environ.update(HOME=os.path.join(work, "home"), TMPDIR=os.path.join(work, "tmp"))
        for name in ("home", "tmp", "pictures"):
            os.makedirs(os.path.join(work, name), exist_ok=True)
        pictures = render_bench.make_photos(os.path.join(work, "pictures"), count=6)
        jobs = [("a: stills and transitions at 1080x1920", job_stills(work, pictures)),
                ("b: mixed at 1920x1080", job_mixed(work, pictures, builds[1])),
                ("c: 3 minutes, 40 scenes at 640x360", job_long(work, pictures, builds[1]))]
        failed = False
        for name, job in jobs:
            outs = []
            for k, build in enumerate(builds):
                out = os.path.join(work, f"{k}.mp4")
                run = render_bench.RenderRun(build, dict(job, outPath=out))
                outs.append((out, run.seconds))
            (old, old_s), (new, new_s) = outs
            old_len, new_len = probe(old), probe(new)
            old_hash, new_hash = frame_hashes(old), frame_hashes(new)
            same = sum(1 for x, y in zip(old_hash, new_hash) if x == y)
            psnr = float("inf") if old_hash == new_hash else lowest_psnr(old, new)
            old_lu, new_lu = loudness(old), loudness(new)
            print(f"{name}: {old_s:.1f} s -> {new_s:.1f} s; length {old_len[0]:.3f} / {new_len[0]:.3f} s, "
                  f"frames {old_len[1]} / {new_len[1]}, identical frames {same} of {len(old_hash)}, "
                  f"lowest PSNR {psnr:.1f} dB, loudness {old_lu} / {new_lu} LUFS")
            if old_len[1] != new_len[1] or abs(old_len[0] - new_len[0]) > 0.001 or psnr < 50 or \
                    (old_lu is not None and new_lu is not None and abs(old_lu - new_lu) > 0.2):
                failed = True
        sys.exit(1 if failed else 0)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
