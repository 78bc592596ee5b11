#!/usr/bin/env python3
"""Word alignment of real speech heard by a real, weak recogniser.

Three English texts of bench/speech/ (about 60, 400 and 860 words) are said by
two espeak-ng voices of the speech companion (bin/tts-sidecar), which tells
when each word was truly said. Each voice is made into the recordings users
make (music before and after, a music bed, noise floors, quiet and quieter
passages, long pauses, an ad-lib, trailing silence, ...) by ffmpeg graphs
that are written out whole, so that the same recording can be made again
from the voice file. pocketsphinx (Debian's 0.8 with its US English model)
transcribes every recording; it gets most words wrong, as a service does on
a bad day. On top of what it heard come the transcripts services answer
when they fail: stopping early, missing a passage, looping a phrase, "Thank
you for watching." made up in the silence after the voice.

Every case (text, voice, kind) goes through the whisper_align command of each
build given (reelbinder-invoke against a loopback service answering Groq's
verbose_json), and is judged against when the words were said: the share of
words whose start and end both lie within 400 ms, and the median distance
of the starts; beside an even spread of the narration over the transcript's
span. The first build is the one under test: it should reach the best of the
others (the even spread among them) less 5 points in every case.

pocketsphinx transcripts are cached by the hash of the exact 16 kHz WAV they
were made from (~/.cache/reelbinder-real-speech by default), so a second run
recognises nothing.

  bench/alignment_real_speech.py --build new=build --build old=/work/builds/4a60f5c
      [--only SUBSTRING] [--json FILE] [--keep FOLDER] [--jobs N] [--cache FOLDER]
      [--export-fixtures DIR] [--dump DIR]
"""
import argparse
import concurrent.futures
import dataclasses
import hashlib
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import loopback_groq

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
TEXTS = ["short", "medium", "long"]
# Two voices that sound nothing alike: espeak-ng's American English male
# voice, and its British English voice with the companion's female variant.
SPEAKERS = {"us": "gmw/en-US", "gb": "gmw/en+f3"}
# Said after the second-to-last sentence, in none of the texts: common words
# a transcript shares with any narration.
AD_LIB = ("So, and it is funny, I did not plan to say this, but it was the best part of the "
          "whole trip. Anyway, so, back to it.")
THANK_YOU = ["Thank", "you", "for", "watching."]
PAUSES_S = [5.0, 7.5, 4.0, 8.0, 6.0, 4.5, 7.0]
WITHIN_MS = 400
RULE_POINTS = 5
SAME_POINTS = 1
PACKAGES = "pocketsphinx and pocketsphinx-en-us (apt-get install pocketsphinx pocketsphinx-en-us)"
FIXTURES = [("short", "us", "clean"), ("short", "us", "music-around"),
            ("short", "us", "quiet-30"), ("short", "us", "ad-lib"),
            ("short", "gb", "noise-30"), ("short", "gb", "music-before"),
            ("medium", "us", "room-echo")]


# ---------------------------------------------------------------- the voices

@dataclasses.dataclass
class Voice:
    text: str          # "short", "medium", "long"
    speaker: str       # a key of SPEAKERS
    narration: str     # what the command is given
    mp3: str           # the companion's MP3
    said: list         # [(word, startMs, endMs)] of the narration's words, in the MP3
    length_ms: int     # of the MP3
    mean_db: float = 0.0
    peak_db: float = 0.0


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, check=True, **kwargs)


def ffmpeg(args):
    run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"] + args)


def levels(inputs, graph="[0:a]anull[out]"):
    """The mean and peak level (dBFS) of a graph's [out] over the given ffmpeg inputs."""
    log = subprocess.run(["ffmpeg", "-hide_banner", "-nostdin"] + inputs +
                         ["-filter_complex", graph + ";[out]volumedetect[measured]",
                          "-map", "[measured]", "-f", "null", "-"],
                         capture_output=True, text=True).stderr
    mean = float(re.search(r"mean_volume: (-?[\d.]+) dB", log).group(1))
    peak = float(re.search(r"max_volume: (-?[\d.]+) dB", log).group(1))
    return mean, peak


def synthesize(sidecar, text, speaker, mp3):
    job = mp3 + ".job.json"
    with open(job, "w") as out:
        json.dump({"text": text, "voice": SPEAKERS[speaker], "rate": "+0%", "pitch": "+0Hz",
                   "outPath": mp3}, out)
    answer = json.loads(run([sidecar, "--synthesize", job]).stdout)
    os.remove(job)
    if not answer.get("ok"):
        sys.exit(f"the speech companion refused {mp3}: {answer}")
    return [(w["word"], w["startMs"], w["endMs"]) for w in answer["words"]], answer["durationMs"]


def closing_sentence(words):
    """The index of the first word of the last sentence."""
    for k in range(len(words) - 2, -1, -1):
        if re.search(r"[.!?][\"')\]]*$", words[k]):
            return k + 1
    return len(words) - 1


def with_ad_lib(narration):
    """The narration as said with the ad-lib before its closing sentence, and
    where the ad-lib's words stand among the words said."""
    runs = list(re.finditer(r"\S+", narration))
    k = closing_sentence([m.group() for m in runs])
    at = runs[k].start()
    return narration[:at] + AD_LIB + " " + narration[at:], k, len(AD_LIB.split())


def speak(sidecar, text_name, speaker, folder, ad_lib=False):
    narration = open(os.path.join(HERE, "speech", text_name + ".txt")).read()
    words = narration.split()
    spoken, k, extra = with_ad_lib(narration) if ad_lib else (narration, len(words), 0)
    mp3 = os.path.join(folder, f"{text_name}_{speaker}{'_ad_lib' if ad_lib else ''}.mp3")
    events, length = synthesize(sidecar, spoken, speaker, mp3)
    if len(events) != len(words) + extra:
        sys.exit(f"{mp3}: {len(events)} word events for {len(words) + extra} words")
    said = events[:k] + events[k + extra:]
    voice = Voice(text_name, speaker, narration, mp3, said, length)
    voice.mean_db, voice.peak_db = levels(["-i", mp3])
    if ad_lib:
        ad_lib_ms = events[k + extra][1] - events[k][1]
        if not 6000 <= ad_lib_ms <= 18000:
            print(f"warning: the ad-lib of {mp3} lasts {ad_lib_ms} ms", file=sys.stderr)
    return voice


# ------------------------------------------------------ music, noise and hum
# Sources made inside the graph, each a function of time or of a fixed seed,
# so a recording is the same bytes every run.

RATE = 22050  # the companion's MP3s
CHORDS = [(261.63, 329.63, 392.00), (220.00, 261.63, 329.63),
          (174.61, 220.00, 261.63), (196.00, 246.94, 293.66)]


def chord_expression():
    """C, A minor, F, G, two seconds each, pulsing on every beat (120 bpm)
    over a kick on every other one."""
    chords = "+".join(f"eq(mod(floor(t/2),4),{k})*(" +
                      "+".join(f"sin(2*PI*{f}*t)" for f in chord) + ")"
                      for k, chord in enumerate(CHORDS))
    return (f"0.1*(0.55+0.45*exp(-6*mod(t,0.5)))*({chords})"
            f"+0.35*sin(2*PI*55*t)*exp(-10*mod(t,1))")


def music(seconds, gain_db, label, fade_in=False, fade_out=False):
    fades = ""
    if fade_in:
        fades += ",afade=t=in:d=1"
    if fade_out:
        fades += f",afade=t=out:st={seconds - 1:.3f}:d=1"
    return (f"aevalsrc='{chord_expression()}':s={RATE}:d={seconds:.3f}[{label}t];"
            f"anoisesrc=color=white:seed=3:amplitude=0.02:sample_rate={RATE}:d={seconds:.3f}[{label}n];"
            f"[{label}t][{label}n]amix=inputs=2:normalize=0,volume={gain_db:.2f}dB{fades}[{label}]")


def noise(seconds, gain_db, label, seed=7):
    return (f"anoisesrc=color=pink:seed={seed}:amplitude=0.5:sample_rate={RATE}:d={seconds:.3f},"
            f"volume={gain_db:.2f}dB[{label}]")


def hum(seconds, label):
    """Mains hum at 50 Hz and its next two harmonics, peaking near -27 dBFS."""
    return (f"aevalsrc='0.025*sin(2*PI*50*t)+0.012*sin(2*PI*100*t)+0.008*sin(2*PI*150*t)'"
            f":s={RATE}:d={seconds:.3f}[{label}]")


SOURCE_LEVELS = {}


def source_level(name):
    """The mean level (dBFS) of music or noise made at 0 dB, measured once."""
    if name not in SOURCE_LEVELS:
        graph = music(30, 0, "out") if name == "music" else noise(30, 0, "out")
        SOURCE_LEVELS[name] = levels([], graph)[0]
    return SOURCE_LEVELS[name]


# --------------------------------------------------------------- recordings

@dataclasses.dataclass
class Recording:
    kind: str
    voice: Voice
    recipe: list        # ffmpeg arguments, "{voice}" and "{out}" standing for the files; None: the MP3 itself
    said: list          # the narration's words' true times in the recording
    suffix: str = ".wav"
    silence: tuple = None   # (startMs, endMs) of the silence after the voice
    path: str = ""


def recipe(graph, codec=("-c:a", "pcm_s16le"), channels="1", container="wav"):
    return (["-i", "{voice}", "-filter_complex", graph, "-map", "[out]", "-ac", channels] +
            list(codec) + ["-fflags", "+bitexact", "-flags:a", "+bitexact", "-f", container,
                           "{out}"])


def shifted(said, ms, after=0):
    """The words from `after` on, said `ms` later."""
    return said[:after] + [(w, s + ms, e + ms) for w, s, e in said[after:]]


def seconds(voice):
    return voice.length_ms / 1000


def music_gain(voice, under_db=0.0):
    return voice.mean_db - under_db - source_level("music")


def noise_gain(level_db):
    return level_db - source_level("noise")


def clean(voice):
    return Recording("clean", voice, recipe("[0:a]anull[out]"), voice.said)


def as_mp3(voice):
    return Recording("mp3", voice, None, voice.said, suffix=".mp3")


def m4a_stereo(voice):
    graph = "[0:a]aresample=44100,pan=stereo|c0=c0|c1=c0[out]"
    return Recording("m4a-stereo", voice,
                     recipe(graph, ("-c:a", "aac", "-b:a", "96k"), "2", "mp4"), voice.said,
                     suffix=".m4a")


def telephone(voice):
    graph = "[0:a]highpass=f=300,lowpass=f=3400,aresample=8000[out]"
    return Recording("telephone", voice, recipe(graph, ("-c:a", "pcm_mulaw")), voice.said)


def music_around(voice, before_s=20, after_s=20):
    gain = music_gain(voice)
    parts = [music(before_s, gain, "a", fade_in=True, fade_out=True), "[0:a]anull[v]"]
    inputs = "[a][v]"
    if after_s:
        parts.append(music(after_s, gain, "b", fade_in=True, fade_out=True))
        inputs += "[b]"
    graph = ";".join(parts) + f";{inputs}concat=n={len(inputs) // 3}:v=0:a=1[out]"
    kind = "music-around" if after_s else "music-before"
    return Recording(kind, voice, recipe(graph), shifted(voice.said, before_s * 1000))


def music_before(voice):
    return music_around(voice, 20, 0)


def music_bed(voice):
    """Music 15 dB under the voice, from 5 s before it to 5 s after."""
    graph = (music(seconds(voice) + 10, music_gain(voice, 15), "m", fade_in=True, fade_out=True) +
             ";[0:a]adelay=delays=5000:all=1[v];"
             "[v][m]amix=inputs=2:duration=longest:normalize=0[out]")
    return Recording("music-bed", voice, recipe(graph), shifted(voice.said, 5000))


def under_voice(voice, source, gain_db=0.0):
    """The voice (scaled by gain_db) over a source lasting as long."""
    return (source + f";[0:a]volume={gain_db:.2f}dB[v];"
            "[v][n]amix=inputs=2:duration=first:normalize=0[out]")


def noise_floor(level_db):
    def make(voice):
        graph = under_voice(voice, noise(seconds(voice), noise_gain(level_db), "n"))
        return Recording(f"noise{level_db}", voice, recipe(graph), voice.said)
    return make


def quiet(peak_db):
    """The voice peaking at peak_db, over a noise floor 25 dB under its mean level."""
    def make(voice):
        gain = peak_db - voice.peak_db
        floor = voice.mean_db + gain - 25
        graph = under_voice(voice, noise(seconds(voice), noise_gain(floor), "n"), gain)
        return Recording(f"quiet{peak_db}", voice, recipe(graph), voice.said)
    return make


def quieter_passage(voice):
    """40 s in the middle (the middle third of a shorter voice) 25 dB quieter."""
    first, last = voice.said[0][1], voice.said[-1][2]
    span = min(40000, (last - first) / 3)
    begin = (first + last - span) / 2
    graph = (f"[0:a]volume=volume=-25dB:enable='between(t,{begin / 1000:.3f},"
             f"{(begin + span) / 1000:.3f})'[out]")
    return Recording("quieter-passage", voice, recipe(graph), voice.said)


def paragraph_starts(narration):
    counts = [len(p.split()) for p in re.split(r"\n\s*\n", narration.strip())]
    return [sum(counts[:k]) for k in range(1, len(counts))]


def paragraph_pauses(voice):
    """4 to 8 s of silence at each paragraph break, cut where the voice is
    silent between the paragraphs."""
    starts = paragraph_starts(voice.narration)
    cuts = [(voice.said[k - 1][2] + voice.said[k][1]) / 2000 for k in starts]
    pauses = [PAUSES_S[i % len(PAUSES_S)] for i in range(len(cuts))]
    n = len(cuts) + 1
    graph = f"[0:a]asplit={n}" + "".join(f"[s{i}]" for i in range(n)) + ";"
    bounds = [None] + cuts + [None]
    for i in range(n):
        trim = ":".join(([f"start={bounds[i]:.4f}"] if bounds[i] is not None else []) +
                        ([f"end={bounds[i + 1]:.4f}"] if bounds[i + 1] is not None else []))
        pad = f",apad=pad_dur={pauses[i]}" if i < n - 1 else ""
        graph += f"[s{i}]atrim={trim},asetpts=PTS-STARTPTS{pad}[p{i}];"
    graph += "".join(f"[p{i}]" for i in range(n)) + f"concat=n={n}:v=0:a=1[out]"
    said = voice.said
    for k, pause in zip(starts, pauses):
        said = shifted(said, round(pause * 1000), k)
    return Recording("paragraph-pauses", voice, recipe(graph), said)


def trailing_silence(voice):
    graph = "[0:a]apad=pad_dur=30[out]"
    return Recording("trailing-silence", voice, recipe(graph), voice.said,
                     silence=(voice.length_ms, voice.length_ms + 30000))


def lead_in(voice):
    """Ten seconds of silence before the speaker starts."""
    graph = "[0:a]adelay=delays=10000:all=1[out]"
    return Recording("lead-in", voice, recipe(graph), shifted(voice.said, 10000))


def room_echo(voice):
    graph = "[0:a]aecho=0.8:0.7:45|95|160:0.35|0.25|0.15[out]"
    return Recording("room-echo", voice, recipe(graph), voice.said)


def mains_hum(voice):
    graph = under_voice(voice, hum(seconds(voice), "n"))
    return Recording("mains-hum", voice, recipe(graph), voice.said)


def clipped(voice):
    """A microphone overdriven: the voice 12 dB past full scale, clipped."""
    graph = f"[0:a]volume={12 - voice.peak_db:.2f}dB,asoftclip=type=hard[out]"
    return Recording("clipped", voice, recipe(graph), voice.said)


def ad_lib(voice):
    """The voice that says the ad-lib (the narration's words' times without it)."""
    made = clean(voice)
    made.kind = "ad-lib"
    return made


RECORDINGS = {
    "clean": clean, "mp3": as_mp3, "m4a-stereo": m4a_stereo, "telephone": telephone,
    "music-around": music_around, "music-before": music_before, "music-bed": music_bed,
    "noise-50": noise_floor(-50), "noise-30": noise_floor(-30),
    "quiet-18": quiet(-18), "quiet-30": quiet(-30), "quiet-42": quiet(-42),
    "quieter-passage": quieter_passage, "paragraph-pauses": paragraph_pauses,
    "ad-lib": ad_lib, "trailing-silence": trailing_silence, "lead-in": lead_in,
    "room-echo": room_echo, "mains-hum": mains_hum, "clipped": clipped,
}


def make_recording(made, folder):
    name = f"{made.voice.text}_{made.voice.speaker}_{made.kind}{made.suffix}"
    made.path = os.path.join(folder, name)
    if made.recipe is None:
        shutil.copyfile(made.voice.mp3, made.path)
    else:
        ffmpeg([made.voice.mp3 if a == "{voice}" else made.path if a == "{out}" else a
                for a in made.recipe])
    return made


# -------------------------------------------------------------- recognition

def sixteen_k(path, wav):
    ffmpeg(["-i", path, "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le", "-fflags", "+bitexact",
            "-flags:a", "+bitexact", "-f", "wav", wav])


def read_pocketsphinx(output):
    """Its `word start end prob` lines, without silences, fillers and the
    marks of alternate pronunciations, times in milliseconds."""
    heard = []
    for line in output.splitlines():
        parts = line.split()
        if len(parts) != 4 or parts[0][:1] in "<[+":
            continue
        try:
            start, end, _ = (float(p) for p in parts[1:])
        except ValueError:
            continue
        heard.append((re.sub(r"\(\d+\)$", "", parts[0]), round(start * 1000), round(end * 1000)))
    return heard


# pocketsphinx 0.8 drops what its voice detector takes for silence before
# decoding and then counts its times without it: whole transcripts came out
# 10 to 20 s late, past the end of the recording. Kept, the frames keep
# their times (within a few ms of when the words were said).
RECOGNISER = ["pocketsphinx_continuous", "-time", "yes", "-remove_silence", "no",
              "-logfn", "/dev/null"]


def recognise(path, cache):
    """What pocketsphinx hears in the recording as ffmpeg decodes it to
    16 kHz mono, and whether it came from the cache (kept by the hash of
    that WAV and of how pocketsphinx is run)."""
    wav = path + ".16k.wav"
    sixteen_k(path, wav)
    digest = hashlib.sha256(" ".join(RECOGNISER).encode())
    with open(wav, "rb") as f:
        digest.update(f.read())
    kept = os.path.join(cache, digest.hexdigest() + ".json")
    if os.path.exists(kept):
        os.remove(wav)
        with open(kept) as f:
            return [tuple(e) for e in json.load(f)], True
    output = run(RECOGNISER + ["-infile", wav]).stdout
    os.remove(wav)
    heard = read_pocketsphinx(output)
    with open(kept + ".part", "w") as f:
        json.dump(heard, f)
    os.replace(kept + ".part", kept)
    return heard, False


def check_pocketsphinx():
    model = "/usr/share/pocketsphinx/model/en-us"
    if not shutil.which("pocketsphinx_continuous") or not os.path.isdir(model):
        sys.exit(f"pocketsphinx is missing: this benchmark needs the Debian packages {PACKAGES}")


# --------------------------------------------------------------- transcripts
# What services answer when they fail, on top of what the recogniser heard.

def as_recognised(heard, made):
    return heard


def voice_span(made):
    return made.said[0][1], made.said[-1][2]


def stops_at_80(heard, made):
    first, last = voice_span(made)
    cut = first + 0.8 * (last - first)
    return [e for e in heard if e[1] <= cut]


def first_fifth_unheard(heard, made):
    first, last = voice_span(made)
    cut = first + 0.2 * (last - first)
    return [e for e in heard if e[1] >= cut]


def middle_window(made, longest_ms):
    first, last = voice_span(made)
    span = min(longest_ms, (last - first) / 5)
    return (first + last - span) / 2, (first + last + span) / 2


def passage_unheard(heard, made):
    """20 s in the middle (a fifth of a shorter voice) missing."""
    begin, end = middle_window(made, 20000)
    return [e for e in heard if not begin <= e[1] < end]


def looped_phrase(heard, made):
    """15 s in the middle answered as one phrase said over and over."""
    begin, end = middle_window(made, 15000)
    inside = [e for e in heard if begin <= e[1] < end]
    phrase = [w for w, _, _ in (inside or [e for e in heard if e[1] < begin][-4:])[:4]]
    if not phrase:
        return heard
    loop = []
    at = begin
    while at + 300 <= end:
        loop.append((phrase[len(loop) % len(phrase)], round(at), round(at + 300)))
        at += 400
    before = [e for e in heard if e[1] < begin]
    after = [e for e in heard if e[1] >= end]
    return before + loop + after


def thank_you(count):
    """"Thank you for watching." made up over the silence after the voice,
    `count` entries spread evenly over it, one word an entry."""
    def answer(heard, made):
        begin, end = made.silence
        slot = (end - begin) / count
        made_up = [(THANK_YOU[i % len(THANK_YOU)], round(begin + i * slot),
                    round(begin + i * slot + min(0.8 * slot, 600))) for i in range(count)]
        return [e for e in heard if e[1] < begin] + made_up
    return answer


# (kind, the recording it is heard on, what the service answers)
KINDS = [(name, name, as_recognised) for name in RECORDINGS] + [
    ("stops-at-80", "clean", stops_at_80),
    ("first-fifth-unheard", "clean", first_fifth_unheard),
    ("passage-unheard", "clean", passage_unheard),
    ("looped-phrase", "clean", looped_phrase),
    ("thank-you-8", "trailing-silence", thank_you(8)),
    ("thank-you-40", "trailing-silence", thank_you(40)),
    ("thank-you-120", "trailing-silence", thank_you(120)),
]


@dataclasses.dataclass
class Case:
    name: str
    kind: str
    recording: Recording
    transcript: list


def case_name(text, speaker, kind):
    return f"{text}/{speaker}/{kind}"


# ------------------------------------------------------------------ judging

def plain_letters(word):
    return sum(1 for c in word if c.isalnum())


def even_spread(narration, transcript):
    """The narration's words spread by their letters over the transcript's
    span; none without a transcript."""
    if not transcript:
        return None
    begin = min(s for _, s, _ in transcript)
    end = max(e for _, _, e in transcript)
    weights = [max(plain_letters(w), 1) for w in narration.split()]
    total = sum(weights)
    out, before = [], 0
    for weight in weights:
        out.append({"startMs": begin + (end - begin) * before // total,
                    "endMs": begin + (end - begin) * (before + weight) // total})
        before += weight
    return out


def closeness(said, answer):
    """The share (%) of words within 400 ms at both ends, and the median
    distance of the starts (ms); none when the answer has another count."""
    if answer is None or len(answer) != len(said):
        return None
    within = sum(1 for (_, s, e), a in zip(said, answer)
                 if abs(a["startMs"] - s) <= WITHIN_MS and abs(a["endMs"] - e) <= WITHIN_MS)
    median = statistics.median(abs(a["startMs"] - s) for (_, s, _), a in zip(said, answer))
    return {"share": 100 * within / len(said), "medianStartMs": median}


def verbose_json(transcript):
    return json.dumps({"text": " ".join(w for w, _, _ in transcript), "words": [
        {"word": w, "start": s / 1000, "end": e / 1000} for w, s, e in transcript]}).encode()


def align(build, case, world):
    """whisper_align of the build on the case: its words (none when it
    failed), its wall time and what it said when it failed."""
    body = verbose_json(case.transcript)
    service = loopback_groq.serve(lambda: body)
    keys = os.path.join(world, "keys.json")
    with open(keys, "w") as out:
        json.dump({"GROQ_API_KEY": "bench"}, out)
    request = {"req": {"provider": "groq", "audioPath": case.recording.path,
                       "narration": case.recording.voice.narration}}
    env = dict(os.environ, HOME=os.path.join(world, "home"),
               XDG_DATA_HOME=os.path.join(world, "data"), TMPDIR=world)
    env.pop("REELBINDER_TRACE", None)
    began = time.monotonic()
    try:
        done = subprocess.run([os.path.join(build, "bin", "reelbinder-invoke"), "--keys", keys,
                               "--service-base", f"groq=http://127.0.0.1:{service.server_address[1]}",
                               "whisper_align", json.dumps(request)],
                              capture_output=True, text=True, env=env, timeout=900)
    finally:
        service.shutdown()
        service.server_close()
    took = time.monotonic() - began
    try:
        return json.loads(done.stdout)["words"], took, None
    except (ValueError, KeyError, TypeError):
        return None, took, (done.stdout.strip() or done.stderr.strip())[-300:]


def judge_build(build, cases, folder, jobs):
    """Each case's figures for the build, and the build's wall time."""
    def one(k):
        world = os.path.join(folder, "worlds", f"{os.getpid()}-{k}")
        for sub in ("home", "data"):
            os.makedirs(os.path.join(world, sub), exist_ok=True)
        case = cases[k]
        answer, took, error = align(build, case, world)
        shutil.rmtree(world, ignore_errors=True)
        figures = closeness(case.recording.said, answer) or {"share": 0.0, "medianStartMs": None}
        if answer is not None and figures["medianStartMs"] is None:
            error = f"{len(answer)} words answered for {len(case.recording.said)}"
        return dict(figures, seconds=took, error=error, answer=answer)
    began = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        figures = list(pool.map(one, range(len(cases))))
    return figures, time.monotonic() - began


# ------------------------------------------------------------------ report

def rule_holds(mine, others):
    return mine >= max(others, default=0) - RULE_POINTS


def comparison(mine, theirs):
    if mine > theirs + SAME_POINTS:
        return "better"
    if mine < theirs - SAME_POINTS:
        return "worse"
    return "same"


def print_table(rows, names):
    head = f"{'case':40}" + "".join(f"{n:>16}" for n in names + ["even"]) + "  rule"
    print(head)
    print("-" * len(head))
    for row in rows:
        cells = ""
        for figures in [row["builds"][n] for n in names] + [row["even"]]:
            if figures is None:
                cells += f"{'none':>16}"
            elif figures.get("error"):
                cells += f"{'failed':>16}"
            else:
                median = figures["medianStartMs"]
                cells += f"{figures['share']:7.1f}% {median:6.0f}ms"
        print(f"{row['case']:40}{cells}  {'ok' if row['rule'] else 'BELOW'}")


def print_summary(rows, names, walls):
    first = names[0]
    print(f"\nshare of words within {WITHIN_MS} ms (start and end) and the median distance of the "
          f"starts; '{first}' against the best of the others less {RULE_POINTS} points")
    for other in names[1:] + ["even"]:
        tally = {"better": 0, "same": 0, "worse": 0}
        for row in rows:
            theirs = row["even"] if other == "even" else row["builds"][other]
            if theirs is not None:
                tally[comparison(row["builds"][first]["share"], theirs["share"])] += 1
        print(f"{first} against {other}: better in {tally['better']}, the same (within "
              f"{SAME_POINTS} point) in {tally['same']}, worse in {tally['worse']}")
    below = [row["case"] for row in rows if not row["rule"]]
    print(f"below the best less {RULE_POINTS} points: {len(below)} of {len(rows)}")
    for name in below:
        print(f"  {name}")
    for row in rows:
        for name in names:
            if row["builds"][name].get("error"):
                print(f"{name} failed on {row['case']}: {row['builds'][name]['error']}")
    for name in names:
        spent = sum(row["builds"][name]["seconds"] for row in rows)
        print(f"{name}: {walls[name]:.1f} s wall for {len(rows)} cases ({spent:.1f} s of runs)")


def table_rows(cases, names, figures):
    rows = []
    for k, case in enumerate(cases):
        even = closeness(case.recording.said, even_spread(case.recording.voice.narration,
                                                          case.transcript))
        builds = {n: figures[n][k] for n in names}
        others = [builds[n]["share"] for n in names[1:]] + ([even["share"]] if even else [])
        rows.append({"case": case.name, "words": len(case.recording.said),
                     "entries": len(case.transcript), "builds": builds, "even": even,
                     "rule": rule_holds(builds[names[0]]["share"], others)})
    return rows


# ----------------------------------------------------------------- fixtures

def as_timings(words):
    return [{"word": w, "startMs": s, "endMs": e} for w, s, e in words]


def fixture_text(fixture):
    """One member a line, and one entry a line in the lists: small, and a
    change to a word reads as a change to one line."""
    lines = []
    for key, value in fixture.items():
        if isinstance(value, list) and value and isinstance(value[0], dict):
            inner = ",\n".join("  " + json.dumps(v, separators=(",", ":")) for v in value)
            lines.append(f"{json.dumps(key)}: [\n{inner}\n]")
        else:
            lines.append(f"{json.dumps(key)}: {json.dumps(value)}")
    return "{\n" + ",\n".join(lines) + "\n}\n"


def export_fixtures(cases, folder):
    os.makedirs(folder, exist_ok=True)
    for text, speaker, kind in FIXTURES:
        case = cases[case_name(text, speaker, kind)]
        made = case.recording
        voice_file = os.path.basename(made.voice.mp3)
        shutil.copyfile(made.voice.mp3, os.path.join(folder, voice_file))
        fixture = {"narration": made.voice.narration, "said": as_timings(made.said),
                   "transcript": as_timings(case.transcript), "voice": voice_file,
                   "recipe": made.recipe}
        name = f"{text}_{speaker}_{kind.replace('-', '_')}.json"
        with open(os.path.join(folder, name), "w") as out:
            out.write(fixture_text(fixture))
        print(f"wrote {os.path.join(folder, name)}", file=sys.stderr)


def dump_cases(cases, names, figures, folder):
    """Each case as the builds answered it: for every narration word, when it
    was said and what each build answered; the transcript beside it."""
    os.makedirs(folder, exist_ok=True)
    for k, case in enumerate(cases):
        words = []
        for w, (word, s, e) in enumerate(case.recording.said):
            row = {"word": word, "said": [s, e]}
            for name in names:
                answer = figures[name][k].get("answer")
                if answer and w < len(answer):
                    row[name] = [answer[w]["startMs"], answer[w]["endMs"]]
            words.append(row)
        with open(os.path.join(folder, case.name.replace("/", "_") + ".json"), "w") as out:
            json.dump({"case": case.name, "recording": case.recording.path,
                       "narration": case.recording.voice.narration,
                       "transcript": as_timings(case.transcript), "words": words}, out, indent=0)


# -------------------------------------------------------------------- main

def build_folder(name, folder):
    """The folder holding bin/reelbinder-invoke: the one given, or the build/
    of a checkout given."""
    for candidate in (folder, os.path.join(folder, "build")):
        if os.access(os.path.join(candidate, "bin", "reelbinder-invoke"), os.X_OK):
            return os.path.abspath(candidate)
    sys.exit(f"{name}: no bin/reelbinder-invoke in {folder} nor in {folder}/build")


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", action="append", default=[], metavar="NAME=FOLDER",
                        help="a build folder holding bin/reelbinder-invoke; the first is under test")
    parser.add_argument("--only", help="only the cases whose name holds this")
    parser.add_argument("--json", help="write every figure to this file")
    parser.add_argument("--keep", help="make and keep the recordings in this folder")
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--cache", default=os.path.expanduser("~/.cache/reelbinder-real-speech"))
    parser.add_argument("--export-fixtures", metavar="DIR")
    parser.add_argument("--dump", metavar="DIR",
                        help="write each case's words, transcript and answers here, one file a case")
    args = parser.parse_args()
    builds = [b.split("=", 1) for b in args.build]
    if not builds and not args.export_fixtures:
        builds = [["new", os.path.join(REPO, "build")]]
    for build in builds:
        build[1] = build_folder(build[0], build[1])
    args.builds = builds
    return args


def wanted(args):
    """The (text, speaker, kind) of the cases to judge and to export."""
    every = [(t, s, k) for t in TEXTS for s in SPEAKERS for k, _, _ in KINDS]
    judged = [c for c in every if not args.only or args.only in case_name(*c)]
    if not args.builds:
        judged = []
    exported = FIXTURES if args.export_fixtures else []
    return judged, exported


def sidecar_of(args):
    for _, folder in args.builds + [["", os.path.join(REPO, "build")]]:
        path = os.path.join(folder, "bin", "tts-sidecar")
        if os.access(path, os.X_OK):
            return path
    sys.exit("no bin/tts-sidecar in any build given")


def make_voices(sidecar, needed, folder, jobs):
    pairs = sorted({(t, s) for t, s, _ in needed})
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        plain = pool.map(lambda p: speak(sidecar, p[0], p[1], folder), pairs)
        adlib = pool.map(lambda p: speak(sidecar, p[0], p[1], folder, ad_lib=True), pairs)
        return {p: (v, a) for p, v, a in zip(pairs, plain, adlib)}


def make_recordings(voices, needed, folder, jobs):
    base = {k: r for k, r, _ in KINDS}
    todo = sorted({(t, s, base[k]) for t, s, k in needed})
    plans = [RECORDINGS[r](voices[(t, s)][1 if r == "ad-lib" else 0]) for t, s, r in todo]
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        made = list(pool.map(lambda m: make_recording(m, folder), plans))
    return {(t, s, r): m for (t, s, r), m in zip(todo, made)}


def hear_all(recordings, cache, jobs):
    """What pocketsphinx heard in each recording, and how many came from the cache."""
    os.makedirs(cache, exist_ok=True)
    heard, cached = {}, 0
    with concurrent.futures.ProcessPoolExecutor(jobs) as pool:
        pending = {pool.submit(recognise, made.path, cache): key
                   for key, made in recordings.items()}
        for done in concurrent.futures.as_completed(pending):
            heard[pending[done]], hit = done.result()
            cached += hit
            print(f"\rheard {len(heard)} of {len(pending)}", end="", file=sys.stderr, flush=True)
    print(file=sys.stderr)
    return heard, cached


def main():
    args = parse_args()
    check_pocketsphinx()
    judged, exported = wanted(args)
    needed = judged + [c for c in exported if c not in judged]
    if not needed:
        sys.exit("no case matches")
    began = time.monotonic()
    with tempfile.TemporaryDirectory() as scratch:
        folder = args.keep or scratch
        os.makedirs(folder, exist_ok=True)
        voices = make_voices(sidecar_of(args), needed, folder, args.jobs)
        recordings = make_recordings(voices, needed, folder, args.jobs)
        made_at = time.monotonic()
        print(f"{len(recordings)} recordings made in {made_at - began:.1f} s; recognising",
              file=sys.stderr)
        heard, cached = hear_all(recordings, args.cache, args.jobs)
        heard_at = time.monotonic()
        print(f"recognised {len(heard) - cached} ({cached} from the cache) in "
              f"{heard_at - made_at:.1f} s", file=sys.stderr)
        base = {k: (r, answer) for k, r, answer in KINDS}
        cases = {}
        for t, s, k in needed:
            r, answer = base[k]
            made = recordings[(t, s, r)]
            cases[case_name(t, s, k)] = Case(case_name(t, s, k), k, made,
                                             answer(heard[(t, s, r)], made))
        if args.export_fixtures:
            export_fixtures(cases, args.export_fixtures)
        if not judged:
            return
        judged_cases = [cases[case_name(*c)] for c in judged]
        names = [n for n, _ in args.builds]
        figures, walls = {}, {}
        for name, build in args.builds:
            figures[name], walls[name] = judge_build(build, judged_cases, scratch, args.jobs)
            print(f"{name}: {walls[name]:.1f} s", file=sys.stderr)
        if args.dump:
            dump_cases(judged_cases, names, figures, args.dump)
        for name in names:
            for f in figures[name]:
                f.pop("answer", None)
        rows = table_rows(judged_cases, names, figures)
        print_table(rows, names)
        print_summary(rows, names, walls)
        total = time.monotonic() - began
        print(f"recordings {made_at - began:.1f} s, recognition {heard_at - made_at:.1f} s "
              f"({len(heard) - cached} recognised, {cached} cached), whole run {total:.1f} s")
        if args.json:
            with open(args.json, "w") as out:
                json.dump({"builds": dict(args.builds), "walls": walls, "rows": rows,
                           "recognised": len(heard) - cached, "cached": cached,
                           "seconds": total}, out, indent=1)


if __name__ == "__main__":
    main()
