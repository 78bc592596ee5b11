#!/usr/bin/env python3
"""Loudness and true peak of harsh sound through the whole render.

Run by hand after a build:  bench/loudness_remake.py [--minutes N] [build folder]

Three jobs of N minutes (default 10) with loudness on, each one picture
scene at 160x90 and 5 frames a second, so the render's time is nearly all
the sound's:
  - noise: binary noise bursts (20 ms every 0.29 s) as narration, the
    program's music ducked under them;
  - squares: full-scale 5 kHz square bursts in opposite phase on the two
    channels over pink noise, as music (the AAC encoder took them over the
    true-peak ceiling by more than 10 dB);
  - ordinary: the same music alone, which is made once.
Prints each render's wall time and the integrated loudness and true peak of
the video's sound as ffmpeg's ebur128=peak=true reads them. The goals: a
true peak of at most -1.0 dBTP and a loudness of -14 +- 2 LUFS (ordinary
sound +- 1 LU).
Needs ffmpeg and python3.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(HERE, "bench"))
import render_bench  # noqa: E402

NOISE_BURSTS = ("0.5*(2*lt(random(0)\\,0.5)-1)*lt(mod(t\\,0.29)\\,0.02)|"
                "0.5*(2*lt(random(1)\\,0.5)-1)*lt(mod(t\\,0.29)\\,0.02)")
SQUARE_BURSTS = "sgn(sin(2*PI*5000*t))*lt(mod(t\\,0.3)\\,0.02)|-sgn(sin(2*PI*5000*t))*lt(mod(t\\,0.3)\\,0.02)"


def main():
    args = sys.argv[1:]
    minutes = 10
    if args[:1] == ["--minutes"]:
        minutes, args = float(args[1]), args[2:]
    build = os.path.abspath(args[0] if args else os.path.join(HERE, "build"))
    work = tempfile.mkdtemp(prefix="bench-loudness-")
    try:
        run(build, work, minutes)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *args], check=True)


def run(build, work, minutes):
    # The program's data and workspace folders live in the work folder.
    os.environ.update(HOME=os.path.join(work, "home"), TMPDIR=os.path.join(work, "tmp"))
    for name in ("home", "tmp"):
        os.makedirs(os.path.join(work, name), exist_ok=True)
    seconds = minutes * 60
    music = os.path.join(build, "bin", "resources", "music", "calm_ambient.mp3")
    noise = os.path.join(work, "noise.wav")
    ffmpeg("-f", "lavfi", "-i", f"aevalsrc='{NOISE_BURSTS}':s=44100:d={seconds}", "-c:a", "pcm_s16le", noise)
    squares = os.path.join(work, "squares.wav")
    ffmpeg("-f", "lavfi", "-i", f"aevalsrc='{SQUARE_BURSTS}':s=44100:d={seconds}",
           "-f", "lavfi", "-i", f"anoisesrc=c=pink:a=0.05:d={seconds}:r=44100:seed=7",
           "-filter_complex", "[1:a]aformat=channel_layouts=stereo[p];[0:a][p]amix=inputs=2:normalize=0[o]",
           "-map", "[o]", "-c:a", "pcm_f32le", squares)
    jobs = [
        ("noise bursts as narration, music ducked under them", noise, (music, 0.5, 0.8)),
        ("square bursts over pink noise as music", None, (squares, 1.0, 0)),
        ("ordinary: the music alone", None, (music, 0.5, 0)),
    ]
    print(f"{minutes:g} minutes of sound a job, loudness on")
    for name, narration, (path, volume, duck) in jobs:
        out = os.path.join(work, "out.mp4")
        job = {"fps": 5, "width": 160, "height": 90, "outPath": out, "caption": render_bench.CAPTION_OFF,
               "scenes": [{"visualKind": "image", "durationMs": int(seconds * 1000)}],
               "narrationClips": [], "music": {"path": path, "volume": volume, "duck": duck}, "loudness": True}
        if narration:
            job["narrationClips"] = [{"path": narration, "startMs": 0, "volume": 1.0}]
        render = render_bench.RenderRun(build, job)
        loudness, peak = measure(out)
        print(f"  {name}: render {render.seconds:.1f} s; {loudness:.1f} LUFS, {peak:.1f} dBTP")


def measure(path):
    """Integrated loudness and true peak of a file's sound (ebur128=peak=true)."""
    log = subprocess.run(["ffmpeg", "-nostdin", "-i", path, "-map", "0:a", "-af", "ebur128=peak=true",
                          "-f", "null", "-"], capture_output=True, text=True).stderr
    summary = log[log.rfind("Summary:"):]
    loudness = re.search(r"I:\s+(-?[\d.]+) LUFS", summary)
    peak = re.search(r"Peak:\s+(-?[\d.inf]+) dBFS", summary)
    return float(loudness.group(1)), float(peak.group(1))


if __name__ == "__main__":
    main()
