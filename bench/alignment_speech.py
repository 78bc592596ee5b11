#!/usr/bin/env python3
"""Word alignment of real speech through the whole whisper_align command.

The speech companion (bin/tts-sidecar, espeak-ng) says English narrations of
about 500 words at three rates and tells when each word was said. A loopback
service answers whisper_align's upload with transcripts of the kinds a
service gives when it hears badly (nothing right, one word in five right, a
passage or the last fifth not heard, a sentence made up after the voice,
3% of the words wrong); reelbinder-invoke runs the command, which measures
the MP3 and finds its pauses with ffmpeg. Prints, for each, how far the
answer's starts lie from when the words were said (median and 95th
percentile, in ms), the share of words within 400 ms (start and end) and
shorter than 80 ms, beside an even spread of the narration over the voice,
and the command's wall time.

Run by hand after a build:
  bench/alignment_speech.py [--seeds N] [build folder]
"""
import json
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile
import time

import loopback_groq

WORDS = """the a of and to in is was it for on with as at by from that this
they we you he she his her their our people time year day night morning
water city river house school market train road world story music history
light fire wind rain stars moon island forest mountain village country
found made took gave went came saw knew thought told asked kept left began
brought built watched learned worked called tried discovered explored
travelled remembered understood small great little young old new long short
early late hard easy strong beautiful different important interesting
difficult possible together suddenly finally actually probably everything
something nothing everyone someone children friends family teacher company
government business energy power system computer internet phone video
picture language question answer problem idea""".split()


def say(sidecar, seed, rate, folder):
    """An English narration of about 500 words said at `rate`: its text, the
    MP3, each word's times and the recording's length."""
    rng = random.Random(seed)
    sentences = []
    count = 0
    while count < 500:
        n = rng.randint(6, 18)
        words = [rng.choice(WORDS) for _ in range(n)]
        words[0] = words[0].capitalize()
        for i in range(n - 1):
            if rng.random() < 0.08:
                words[i] += ","
        sentences.append(" ".join(words) + rng.choice([".", ".", ".", "?"]))
        count += n
    text = " ".join(sentences)
    mp3 = os.path.join(folder, f"said-{seed}-{rate}.mp3")
    job = os.path.join(folder, "job.json")
    with open(job, "w") as out:
        json.dump({"text": text, "voice": "en-US-GuyNeural", "rate": rate, "pitch": "+0Hz",
                   "outPath": mp3}, out)
    answer = json.loads(subprocess.run([sidecar, "--synthesize", job], capture_output=True,
                                       text=True, check=True).stdout)
    said = [(w["word"], w["startMs"], w["endMs"]) for w in answer["words"]]
    # The length as ffmpeg tells it, as the command measures it (the MP3
    # holds the encoder's padding too).
    log = subprocess.run(["ffmpeg", "-hide_banner", "-nostdin", "-i", mp3], capture_output=True,
                         text=True).stderr
    h, m, s = re.search(r"Duration: (\d+):(\d+):([\d.]+)", log).groups()
    return text, mp3, said, round((int(h) * 3600 + int(m) * 60 + float(s)) * 1000)


def plain(word):
    return re.sub(r"[^a-z0-9]", "", word.lower())


def transcripts(said, rng):
    """The kinds of transcript, each with the words it is judged on."""
    n = len(said)
    keys = [plain(w) for w, _, _ in said]
    def other(k):
        word = rng.choice(keys)
        while word == keys[k]:
            word = rng.choice(keys)
        return word
    whole = [(keys[k], s, e) for k, (_, s, e) in enumerate(said)]
    out = {"word for word": (whole, 0, n)}
    out["nothing right"] = ([(other(k), s, e) for k, (_, s, e) in enumerate(said)], 0, n)
    out["one in five right"] = ([(keys[k] if rng.random() < 0.2 else other(k), s, e)
                                 for k, (_, s, e) in enumerate(said)], 0, n)
    a = n // 2 - 30
    out["60 words unheard"] = (whole[:a] + whole[a + 60:], a, a + 60)
    out["last fifth unheard"] = (whole[: n * 4 // 5], n * 4 // 5, n)
    ending = [("thank", 0, 0), ("you", 0, 0), ("for", 0, 0), ("watching", 0, 0)]
    end = said[-1][2]
    made_up = [(w, end + 800 + 400 * i, end + 1100 + 400 * i) for i, (w, _, _) in enumerate(ending)]
    out["made-up ending, last misheard"] = (whole[:-1] + [("zzyzx",) + whole[-1][1:]] + made_up,
                                            n - 1, n)
    wrong = []
    for k, (w, s, e) in enumerate(whole):
        roll = rng.random()
        if roll < 0.01:
            wrong.append((other(k), s, e))
        elif roll >= 0.02:
            wrong.append((w, s, e))
        if rng.random() < 0.01:
            wrong.append(("uh", e, e + 40))
    out["3% wrong"] = (wrong, 0, n)
    return out


def judge(said, answer, start, stop):
    starts = sorted(abs(a["startMs"] - s) for a, (_, s, _) in zip(answer[start:stop], said[start:stop]))
    within = sum(1 for a, (_, s, e) in zip(answer[start:stop], said[start:stop])
                 if abs(a["startMs"] - s) <= 400 and abs(a["endMs"] - e) <= 400)
    short = sum(1 for a in answer[start:stop] if a["endMs"] - a["startMs"] < 80)
    count = max(stop - start, 1)
    return (statistics.median(starts), starts[min(len(starts) - 1, len(starts) * 95 // 100)],
            100 * within / count, 100 * short / count)


def even(said, start, stop, begin, end):
    """An even spread of words [start, stop) by their letters over [begin, end]."""
    weights = [max(len(plain(w)), 1) for w, _, _ in said[start:stop]]
    total = sum(weights)
    out = [dict(startMs=0, endMs=0) for _ in said]
    before = 0
    for k, weight in zip(range(start, stop), weights):
        out[k] = {"startMs": begin + (end - begin) * before // total,
                  "endMs": begin + (end - begin) * (before + weight) // total}
        before += weight
    return out


def main():
    args = sys.argv[1:]
    seeds = 2
    if args[:1] == ["--seeds"]:
        seeds = int(args[1])
        args = args[2:]
    build = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build")
    invoke = os.path.join(build, "bin", "reelbinder-invoke")
    sidecar = os.path.join(build, "bin", "tts-sidecar")
    answer = {"body": b""}

    service = loopback_groq.serve(lambda: answer["body"])
    base = f"http://127.0.0.1:{service.server_address[1]}"
    with tempfile.TemporaryDirectory() as folder:
        keys = os.path.join(folder, "keys.json")
        with open(keys, "w") as out:
            json.dump({"GROQ_API_KEY": "bench"}, out)
        print("espeak-ng narrations of about 500 words; starts off in ms (median / 95th), "
              "an even spread over the voice in brackets")
        for seed in range(1, seeds + 1):
            for rate in ["-20%", "+0%", "+20%"]:
                text, mp3, said, length = say(sidecar, seed, rate, folder)
                for name, (heard, start, stop) in transcripts(said, random.Random(seed)).items():
                    answer["body"] = json.dumps({"text": "x", "words": [
                        {"word": w, "start": s / 1000, "end": e / 1000} for w, s, e in heard]}).encode()
                    began = time.monotonic()
                    run = subprocess.run([invoke, "--keys", keys, "--service-base", f"groq={base}",
                                          "whisper_align", json.dumps({"req": {
                                              "provider": "groq", "audioPath": mp3, "narration": text}})],
                                         capture_output=True, text=True)
                    took = time.monotonic() - began
                    if run.returncode != 0:
                        print(f"  seed {seed} {rate:>5} {name:32} failed: {run.stdout.strip()}")
                        continue
                    got = json.loads(run.stdout)["words"]
                    if name in ("60 words unheard", "last fifth unheard"):
                        begin = said[start - 1][2]
                        end = said[stop][1] if stop < len(said) else said[-1][2]
                        base_line = even(said, start, stop, begin, end)
                    else:
                        base_line = even(said, 0, len(said), said[0][1], said[-1][2])
                    m, p, w, s = judge(said, got, start, stop)
                    bm, bp, _, _ = judge(said, base_line, start, stop)
                    past = sum(1 for a in got if a["endMs"] > length)
                    print(f"  seed {seed} {rate:>5} {name:32} {m:6.0f} /{p:6.0f}  [{bm:6.0f} /{bp:6.0f}]"
                          f"  within 400: {w:5.1f}%  <80 ms: {s:4.1f}%  past the end: {past}  {took:.2f} s")
    service.shutdown()


if __name__ == "__main__":
    main()
