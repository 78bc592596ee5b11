#!/usr/bin/env python3
"""The recording's measure that whisper_align takes while the service
transcribes: this build's against the build before it, side by side.

Long narrations are made once (espeak-ng's American voice saying
bench/speech/medium.txt with 1.5 s after it, looped to 1 and 3 hours, as a
44.1 kHz stereo WAV and as a 128 kb/s MP3 of it) and each is measured:

- 64f0159 (--prev): what it ran, one after the other: `ffmpeg -i` for the
  length, then a silencedetect pass over the whole recording;
- this build: measure_voice (build/bin/reelbinder-bench-measure), and the
  seconds of CPU of its ffmpeg and of the program itself;
- each step alone: ffmpeg decoding to nothing, ffmpeg decoding as the
  measure asks (to /dev/null), and the speech finder fed the same samples
  from memory;
- with --align, whole whisper_align calls of both builds against a loopback
  Groq service that answers at once (the upload of the file is then all the
  service's time).

Every figure is the best of --runs runs (wall seconds; CPU seconds of user
and system).

  bench/voice_measure.py [--hours 1,3] [--kinds mp3,wav] [--runs N]
      [--keep FOLDER] [--prev FOLDER] [--align] [build folder]
"""
import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import loopback_groq

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
# What voice_measure.cc asks ffmpeg for: mono 8 kHz samples on standard output.
MEASURE_ARGS = ["-vn", "-sn", "-dn", "-ac", "1", "-af", "aresample=8000:filter_size=8",
                "-c:a", "pcm_s16le", "-flush_packets", "0", "-f", "s16le"]


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", *args],
                   check=True)


def make_recordings(folder, hours, kinds):
    """The recordings, made once into `folder`: {(hours, kind): path}."""
    piece = os.path.join(folder, "piece.wav")
    if not os.path.exists(piece):
        said = os.path.join(folder, "said.wav")
        subprocess.run(["espeak-ng", "-v", "en-us", "-s", "165", "-w", said, "-f",
                        os.path.join(HERE, "speech", "medium.txt")], check=True)
        ffmpeg("-i", said, "-af", "apad=pad_dur=1.5", "-ar", "44100", piece)
    out = {}
    for h in hours:
        wav = os.path.join(folder, f"{h}h.wav")
        if not os.path.exists(wav):
            ffmpeg("-stream_loop", "-1", "-i", piece, "-t", str(h * 3600), "-ac", "2", "-ar",
                   "44100", wav + ".part.wav")
            os.rename(wav + ".part.wav", wav)
        for kind in kinds:
            path = os.path.join(folder, f"{h}h.{kind}")
            if kind == "mp3" and not os.path.exists(path):
                ffmpeg("-i", wav, "-c:a", "libmp3lame", "-b:a", "128k", path + ".part.mp3")
                os.rename(path + ".part.mp3", path)
            out[(h, kind)] = path
    return out


def timed(argv, **kw):
    """Runs argv to its end: (wall seconds, CPU seconds of it and its
    children, the finished process)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    began = time.monotonic()
    done = subprocess.run(argv, capture_output=True, text=True, **kw)
    wall = time.monotonic() - began
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    if done.returncode != 0:
        raise SystemExit(f"{argv[0]} failed: {done.stderr[-500:]}")
    return wall, cpu, done


def best(runs, one):
    """The smallest of each figure over `runs` calls of `one` (a dict)."""
    figures = [one() for _ in range(runs)]
    return {k: min(f[k] for f in figures) for k in figures[0]}


def prev_measure(path):
    probe_wall, probe_cpu = timed_probe(path)
    scan_wall, scan_cpu, _ = timed(["ffmpeg", "-nostdin", "-hide_banner", "-i", path, "-af",
                                    "silencedetect=noise=-35dB:d=0.25", "-f", "null", "-"])
    return {"wall": probe_wall + scan_wall, "ffmpegCpu": probe_cpu + scan_cpu,
            "probe": probe_wall, "scan": scan_wall}


def timed_probe(path):
    # ffmpeg -i without an output ends with status 1, as 64f0159 ran it.
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    began = time.monotonic()
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-i", path], capture_output=True)
    wall = time.monotonic() - began
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def new_measure(build, path):
    _, _, done = timed([os.path.join(build, "bin", "reelbinder-bench-measure"), path])
    got = json.loads(done.stdout)
    return {"wall": got["wall"], "programCpu": got["programCpu"], "ffmpegCpu": got["ffmpegCpu"]}


def steps_alone(build, path, raw):
    decode_wall, decode_cpu, _ = timed(["ffmpeg", "-nostdin", "-hide_banner", "-i", path,
                                        "-vn", "-f", "null", "-"])
    ours_wall, ours_cpu, _ = timed(["ffmpeg", "-nostdin", "-hide_banner", "-y", "-i", path,
                                    *MEASURE_ARGS, "/dev/null"])
    _, _, done = timed([os.path.join(build, "bin", "reelbinder-bench-measure"), "--finder", raw])
    got = json.loads(done.stdout)
    return {"decodeWall": decode_wall, "decodeCpu": decode_cpu, "oursWall": ours_wall,
            "oursCpu": ours_cpu, "feedCpu": got["feedCpu"], "silencesCpu": got["silencesCpu"]}


def align(build, path, world):
    body = json.dumps({"text": "hello", "words": [{"word": "hello", "start": 0.5, "end": 1.0}]})
    service = loopback_groq.serve(lambda: body.encode())
    keys = os.path.join(world, "keys.json")
    with open(keys, "w") as out:
        json.dump({"GROQ_API_KEY": "bench"}, out)
    env = dict(os.environ, HOME=os.path.join(world, "home"),
               XDG_DATA_HOME=os.path.join(world, "data"), TMPDIR=world)
    env.pop("REELBINDER_TRACE", None)
    request = {"req": {"provider": "groq", "audioPath": path, "narration": "Hello."}}
    try:
        wall, cpu, done = timed([os.path.join(build, "bin", "reelbinder-invoke"), "--keys", keys,
                                 "--service-base",
                                 f"groq=http://127.0.0.1:{service.server_address[1]}",
                                 "whisper_align", json.dumps(request)], env=env)
    finally:
        service.shutdown()
        service.server_close()
    if "words" not in done.stdout:
        raise SystemExit(f"whisper_align of {build} failed: {done.stdout[-300:]}")
    return {"wall": wall, "cpu": cpu}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", nargs="?", default=os.path.join(REPO, "build"))
    parser.add_argument("--prev", default="/work/builds/64f0159/build")
    parser.add_argument("--hours", default="1,3")
    parser.add_argument("--kinds", default="mp3,wav")
    parser.add_argument("--runs", type=int, default=2)
    parser.add_argument("--keep", help="make the recordings here once and keep them")
    parser.add_argument("--align", action="store_true")
    args = parser.parse_args()
    folder = args.keep or tempfile.mkdtemp(prefix="rb-measure-")
    os.makedirs(folder, exist_ok=True)
    world = tempfile.mkdtemp(prefix="rb-measure-world-")
    for sub in ("home", "data"):
        os.makedirs(os.path.join(world, sub), exist_ok=True)
    try:
        recordings = make_recordings(folder, [int(h) for h in args.hours.split(",")],
                                     args.kinds.split(","))
        # The align column runs the --prev build, whichever it is; the
        # measure column is always 64f0159's way of measuring.
        prev_name = os.path.basename(os.path.dirname(os.path.abspath(args.prev))) or "prev"
        print(f"{'recording':10} {'64f0159':>8} {'CPU':>5} {'new':>6} {'ffmpeg CPU':>10} "
              f"{'program CPU':>11} | alone CPU: {'decode':>6} {'ours':>5} {'feed':>5} "
              f"{'silences':>8}" + (f"  | align: {prev_name:>7}   new" if args.align else ""))
        for (hours, kind), path in recordings.items():
            raw = os.path.join(world, "samples.raw")
            ffmpeg("-i", path, *MEASURE_ARGS, raw)
            prev = best(args.runs, lambda: prev_measure(path))
            new = best(args.runs, lambda: new_measure(args.build, path))
            alone = best(args.runs, lambda: steps_alone(args.build, path, raw))
            os.remove(raw)
            line = (f"{hours} h {kind:6} {prev['wall']:7.2f}s {prev['ffmpegCpu']:4.2f}s "
                    f"{new['wall']:5.2f}s {new['ffmpegCpu']:9.2f}s {new['programCpu']:10.2f}s |"
                    f"            {alone['decodeCpu']:5.2f}s {alone['oursCpu']:4.2f}s "
                    f"{alone['feedCpu']:4.2f}s {alone['silencesCpu']:7.2f}s")
            if args.align:
                old_align = best(args.runs, lambda: align(args.prev, path, world))
                new_align = best(args.runs, lambda: align(args.build, path, world))
                line += f"  |  {old_align['wall']:13.2f}s {new_align['wall']:5.2f}s"
            print(line, flush=True)
    finally:
        shutil.rmtree(world, ignore_errors=True)
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
