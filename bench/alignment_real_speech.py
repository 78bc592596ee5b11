#!/usr/bin/env python3
"""Word alignment of real speech heard by a real, weak recogniser.

Three English texts of bench/speech/ (about 60, 400 and 860 words) are said by
two espeak-ng voices of the speech companion (bin/tts-sidecar), which tells
when each word was truly said. Each voice is made into the recordings users
make (music before and after, a music bed, noise floors, quiet and quieter
passages, long pauses, an ad-lib, trailing silence, held organ chords,
strings, piano, drums, singing before and after, ...) by ffmpeg graphs
that are written out whole, so that the same recording can be made again
from the voice file. A fast and a slow narrator (the companion's American
voice at about 260 and 115 words a minute) and festival's voice (its word
times from its own utterance structure) say the texts into fewer kinds.
A 2,000-word narration and its first 500 words are each answered with what
was heard of another text. pocketsphinx (Debian's 0.8 with its US English model)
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
      [--export-fixtures DIR [--fixture TEXT/SPEAKER/KIND]...] [--dump DIR]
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
import wave as wave_module

import loopback_groq

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
TEXTS = ["short", "medium", "long", "fivehundred", "twothousand"]
# The narrations said over what a recogniser heard of another text: the
# transcript shares common words with the narration and nothing else.
FOREIGN = {"fivehundred": "medium", "twothousand": "long"}
# The first paragraphs of the 2,000-word text, about 500 words.
FIVE_HUNDRED_WORDS = 480
# Voices that sound nothing alike: espeak-ng's American English male voice
# at its own pace, fast (about 260 words a minute) and slow (about 115), its
# British English voice with the companion's female variant, and festival's
# American female HTS voice ((voice, rate) of the companion; none: festival).
SPEAKERS = {"us": ("gmw/en-US", "+0%"), "gb": ("gmw/en+f3", "+0%"),
            "us-fast": ("gmw/en-US", "+40%"), "us-slow": ("gmw/en-US", "-38%"),
            "festival": None}
FESTIVAL_VOICE = "voice_cmu_us_slt_arctic_hts"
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
FESTIVAL_PACKAGES = ("festival and festvox-us-slt-hts "
                     "(apt-get install festival festvox-us-slt-hts)")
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
    if SPEAKERS[speaker] is None:
        return festival_speech(text, mp3)
    voice, rate = SPEAKERS[speaker]
    job = mp3 + ".job.json"
    with open(job, "w") as out:
        json.dump({"text": text, "voice": voice, "rate": rate, "pitch": "+0Hz",
                   "outPath": mp3}, out)
    answer = json.loads(run([sidecar, "--synthesize", job]).stdout)
    os.remove(job)
    if not answer.get("ok"):
        sys.exit(f"the speech companion refused {mp3}: {answer}")
    return [(w["word"], w["startMs"], w["endMs"]) for w in answer["words"]], answer["durationMs"]


# Each paragraph is one utterance; for each of its tokens (a word of the
# text as written, its punctuation aside) the start of its first word's
# first segment and the end of its last word's last segment, as festival's
# duration model placed them in the wave it made.
FESTIVAL_SCRIPT = """
(define (say-paragraph text wav)
  (let ((utt (utt.synth (eval (list 'Utterance 'Text text)))) (tok nil))
    (utt.save.wave utt wav 'riff)
    (set! tok (utt.relation.first utt 'Token))
    (while tok
      (let ((said (filter-words (item.daughters tok))))
        (if said
            (format t "%s %s %s\\n" (item.name tok) (item.feat (car said) "word_start")
                    (item.feat (car (last said)) "word_end"))))
      (set! tok (item.next tok)))
    (format t "paragraph\\n")))
(define (filter-words items)
  (if items
      (if (item.relation (car items) 'Word)
          (cons (car items) (filter-words (cdr items)))
          (filter-words (cdr items)))
      nil))
"""


def scheme_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def festival_speech(text, mp3):
    """festival says the text, one utterance a paragraph, into an MP3 like
    the companion's; the word events of its whitespace-separated words."""
    if not shutil.which("festival") or not os.path.isdir(
            "/usr/share/festival/voices/us/cmu_us_slt_arctic_hts"):
        sys.exit(f"festival is missing: the festival voice needs the Debian packages "
                 f"{FESTIVAL_PACKAGES}")
    paragraphs = [p.strip() for p in re.split(r"\n\s*\n", text.strip())]
    waves = [f"{mp3}.{k}.wav" for k in range(len(paragraphs))]
    script = mp3 + ".scm"
    with open(script, "w") as out:
        out.write(f"({FESTIVAL_VOICE})\n{FESTIVAL_SCRIPT}\n")
        for paragraph, wave in zip(paragraphs, waves):
            out.write(f"(say-paragraph {scheme_string(' '.join(paragraph.split()))} "
                      f"{scheme_string(wave)})\n")
    said = run(["festival", "-b", script]).stdout.split("paragraph\n")[:-1]
    os.remove(script)
    events, offset, samples, rate = [], 0.0, [], None
    for paragraph, lines, wave in zip(paragraphs, said, waves):
        times = [line.rsplit(" ", 2) for line in lines.splitlines()]
        if len(times) != len(paragraph.split()):
            sys.exit(f"festival said {len(times)} words of {len(paragraph.split())} in "
                     f"{paragraph[:60]!r}")
        events += [(w, round((offset + float(s)) * 1000), round((offset + float(e)) * 1000))
                   for w, (_, s, e) in zip(paragraph.split(), times)]
        with wave_module.open(wave) as w:
            rate = w.getframerate()
            frames = w.readframes(w.getnframes())
        samples.append(frames)
        offset += len(frames) / 2 / rate
        os.remove(wave)
    whole = mp3 + ".wav"
    with wave_module.open(whole, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(samples))
    ffmpeg(["-i", whole, "-ar", str(RATE), "-ac", "1", "-c:a", "libmp3lame", "-b:a", "64k",
            "-fflags", "+bitexact", "-flags:a", "+bitexact", mp3])
    os.remove(whole)
    return events, round(offset * 1000)


def silences(path, floor_db=-50, shortest_s=0.05):
    """The (startMs, endMs) where the file is under floor_db for at least shortest_s."""
    log = subprocess.run(["ffmpeg", "-hide_banner", "-nostdin", "-i", path, "-af",
                          f"silencedetect=n={floor_db}dB:d={shortest_s}", "-f", "null", "-"],
                         capture_output=True, text=True).stderr
    starts = [float(x) * 1000 for x in re.findall(r"silence_start: (-?[\d.]+)", log)]
    ends = [float(x) * 1000 for x in re.findall(r"silence_end: (-?[\d.]+)", log)]
    return list(zip(starts, ends + [float("inf")] * (len(starts) - len(ends))))


def check_said(mp3, events, length_ms):
    """Word times that come from a duration model, not from the sound, held
    against the sound: the first word starts where the sound does, the last
    ends where it does, and no word starts inside a silence."""
    quiet = silences(mp3)
    onset = quiet[0][1] if quiet and quiet[0][0] <= 0 else 0
    offset = quiet[-1][0] if quiet and quiet[-1][1] >= length_ms - 50 else length_ms
    wrong = [f"the sound starts at {onset:.0f} ms, the first word at {events[0][1]}"] * (
        abs(onset - events[0][1]) > 100)
    wrong += [f"the sound ends at {offset:.0f} ms, the last word at {events[-1][2]}"] * (
        abs(offset - events[-1][2]) > 150)
    inside = [w for w, s, _ in events if any(b < s < e - 120 for b, e in quiet)]
    if inside:
        wrong.append(f"{len(inside)} words start in silence ({' '.join(inside[:5])})")
    for line in wrong:
        print(f"warning: {mp3}: {line}", file=sys.stderr)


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


def narration_text(name):
    """A text of speech/, or the first paragraphs of the 2,000-word one."""
    if name != "fivehundred":
        return open(os.path.join(HERE, "speech", name + ".txt")).read()
    paragraphs = re.split(r"\n\s*\n", narration_text("twothousand").strip())
    for k in range(1, len(paragraphs) + 1):
        if len(" ".join(paragraphs[:k]).split()) >= FIVE_HUNDRED_WORDS:
            return "\n\n".join(paragraphs[:k]) + "\n"
    sys.exit("the 2,000-word text is shorter than 500 words")


def speak(sidecar, text_name, speaker, folder, ad_lib=False):
    narration = narration_text(text_name)
    words = narration.split()
    spoken, k, extra = with_ad_lib(narration) if ad_lib else (narration, len(words), 0)
    mp3 = os.path.join(folder, f"{text_name}_{speaker}{'_ad_lib' if ad_lib else ''}.mp3")
    events, length = synthesize(sidecar, spoken, speaker, mp3)
    if len(events) != len(words) + extra:
        sys.exit(f"{mp3}: {len(events)} word events for {len(words) + extra} words")
    said = events[:k] + events[k + extra:]
    voice = Voice(text_name, speaker, narration, mp3, said, length)
    voice.mean_db, voice.peak_db = levels(["-i", mp3])
    if SPEAKERS[speaker] is None:
        check_said(mp3, events, length)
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


def fades(seconds, fade_in, fade_out):
    """Fades of a source lasting `seconds`: True fades over 1 s, a number over
    that many seconds."""
    made = ""
    if fade_in:
        made += f",afade=t=in:d={1 if fade_in is True else fade_in}"
    if fade_out:
        made += f",afade=t=out:st={seconds - 1:.3f}:d=1"
    return made


# An organ: C3 G3 C4 E4 held, each with the harmonics of a few drawbars.
ORGAN_NOTES = (130.81, 196.00, 261.63, 329.63)
ORGAN_HARMONICS = ((1, 1.0), (2, 0.6), (3, 0.4), (4, 0.35), (6, 0.2), (8, 0.15))


def organ(seconds, gain_db, label, fade_in=False, fade_out=False):
    """The chord held throughout, no pulse; its slow attack is a 3 s fade-in."""
    tones = "+".join(f"{a}*sin(2*PI*{f * h:.2f}*t)" for f in ORGAN_NOTES for h, a in ORGAN_HARMONICS)
    return (f"aevalsrc='0.04*({tones})':s={RATE}:d={seconds:.3f},"
            f"volume={gain_db:.2f}dB{fades(seconds, 3 if fade_in else 0, fade_out)}[{label}]")


def chord_note(j, hold_s):
    """The frequency of the j-th note of the chord sounding at t (CHORDS in turn)."""
    return "(" + "+".join(f"eq(mod(floor(t/{hold_s}),{len(CHORDS)}),{k})*{chord[j]}"
                          for k, chord in enumerate(CHORDS)) + ")"


def vibrato_saw(frequency, rate_hz, depth, phase=0.0):
    """A sawtooth (-1..1) whose frequency swings by `depth` (a fraction) at
    rate_hz: its phase in cycles is the integral of the frequency (one cycle
    ahead, so that it is never negative for mod)."""
    cycles = (f"({frequency})*(t-{depth / (2 * 3.141592653589793 * rate_hz):.6f}"
              f"*cos(2*PI*{rate_hz}*t+{phase}))+1")
    return f"(2*mod({cycles},1)-1)"


def strings(seconds, gain_db, label, fade_in=False, fade_out=False):
    """The chords of CHORDS, 4 s each, on three sawtooth voices a note, 8
    cents apart, each with its own vibrato of 5 to 6 Hz, bowed in and out."""
    hold = 4
    voices = []
    for j in range(3):
        for detune, rate_hz, phase in ((0.9954, 5.2, 0.0), (1.0, 5.6, 2.1), (1.0046, 6.0, 4.2)):
            voices.append(vibrato_saw(f"{detune}*{chord_note(j, hold)}", rate_hz, 0.006, phase))
    bow = f"min(1,mod(t,{hold})/0.4)*min(1,({hold}-mod(t,{hold}))/0.3)"
    return (f"aevalsrc='0.06*{bow}*({'+'.join(voices)})':s={RATE}:d={seconds:.3f},"
            f"lowpass=f=3500,volume={gain_db:.2f}dB{fades(seconds, fade_in, fade_out)}[{label}]")


# A piano phrase repeated: (onset s, frequency), onsets 0.4 to 0.8 s apart,
# the phrase 4.8 s long.
PIANO_NOTES = ((0.0, 261.63), (0.6, 329.63), (1.0, 392.00), (1.7, 523.25), (2.2, 440.00),
               (2.9, 349.23), (3.4, 293.66), (4.1, 246.94))
PIANO_PHRASE_S = 4.8


def piano(seconds, gain_db, label, fade_in=False, fade_out=False):
    """Struck notes: a few partials, slightly stretched, each decaying
    exponentially from a 5 ms attack, the higher faster."""
    notes = []
    for onset, f in PIANO_NOTES:
        since = f"mod(t+{PIANO_PHRASE_S - onset:.2f},{PIANO_PHRASE_S})"
        partials = "+".join(f"{a}*exp(-{d}*{since})*sin(2*PI*{f * h * (1 + 0.0004 * h * h):.2f}*t)"
                            for h, a, d in ((1, 1.0, 1.6), (2, 0.5, 2.4), (3, 0.25, 3.5),
                                            (4, 0.12, 5.0)))
        notes.append(f"min(1,{since}/0.005)*({partials})")
    return (f"aevalsrc='0.12*({'+'.join(notes)})':s={RATE}:d={seconds:.3f},"
            f"volume={gain_db:.2f}dB{fades(seconds, fade_in, fade_out)}[{label}]")


def drums(seconds, gain_db, label, fade_in=False, fade_out=False):
    """120 bpm: a kick on the beats 1 and 3 (a falling sine), a snare on 2
    and 4 (noise and a tone), a hat every eighth (a short burst of noise);
    the noise is the expression's own seeded random."""
    kick = "mod(t,1)"
    snare = "mod(t+0.5,1)"
    hat = "mod(t,0.25)"
    expression = (f"0.8*exp(-8*{kick})*sin(2*PI*(50*{kick}+3.333*(1-exp(-30*{kick}))))"
                  f"+exp(-18*{snare})*(0.35*(2*random(0)-1)+0.25*sin(2*PI*185*{snare}))"
                  f"+0.15*exp(-60*{hat})*(2*random(1)-1)")
    return (f"aevalsrc='{expression}':s={RATE}:d={seconds:.3f},"
            f"volume={gain_db:.2f}dB{fades(seconds, fade_in, fade_out)}[{label}]")


# A sung melody: eight notes of 0.8 s (A3 to E4) on a sawtooth with a
# 5.5 Hz vibrato, each note sung on the next vowel of "ah", "ee", "oh"
# (the first three formants (Hz) of each, as peaks of 20 dB).
SUNG_NOTES = (220.00, 246.94, 261.63, 293.66, 329.63, 293.66, 261.63, 246.94)
SUNG_NOTE_S = 0.8
VOWELS = ((730, 1090, 2440), (270, 2290, 3010), (570, 840, 2410))


def sung(seconds, gain_db, label, fade_in=False, fade_out=False):
    pitch = "(" + "+".join(f"eq(mod(floor(t/{SUNG_NOTE_S}),{len(SUNG_NOTES)}),{k})*{f}"
                           for k, f in enumerate(SUNG_NOTES)) + ")"
    breath = f"min(1,mod(t,{SUNG_NOTE_S})/0.08)*min(1,({SUNG_NOTE_S}-mod(t,{SUNG_NOTE_S}))/0.08)"
    graph = (f"aevalsrc='0.3*{breath}*{vibrato_saw(pitch, 5.5, 0.015)}':s={RATE}:"
             f"d={seconds:.3f}:n=441,asplit={len(VOWELS)}" +
             "".join(f"[{label}s{k}]" for k in range(len(VOWELS))) + ";")
    for k, formants in enumerate(VOWELS):
        peaks = ",".join(f"equalizer=f={f}:t=q:w={4 if f < 1000 else 8}:g=20" for f in formants)
        sung_now = f"eq(mod(floor(t/{SUNG_NOTE_S}),{len(VOWELS)}),{k})"
        graph += (f"[{label}s{k}]highpass=f=150,{peaks},"
                  f"volume=volume='{sung_now}':eval=frame[{label}v{k}];")
    graph += ("".join(f"[{label}v{k}]" for k in range(len(VOWELS))) +
              f"amix=inputs={len(VOWELS)}:normalize=0,lowpass=f=5000,"
              f"volume={gain_db:.2f}dB{fades(seconds, fade_in, fade_out)}[{label}]")
    return graph


SOURCES = {"music": music, "noise": lambda s, g, label: noise(s, g, label),
           "organ": organ, "strings": strings, "piano": piano, "drums": drums, "sung": sung}
SOURCE_LEVELS = {}


def source_level(name):
    """The mean level (dBFS) of a source made at 0 dB, measured once."""
    if name not in SOURCE_LEVELS:
        SOURCE_LEVELS[name] = levels([], SOURCES[name](30, 0, "out"))[0]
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


def source_gain(voice, name, under_db=0.0):
    return voice.mean_db - under_db - source_level(name)


def around(name, kind, before_s=20, after_s=20):
    """A source at the voice's mean level for before_s before the voice and
    after_s after it."""
    def make(voice):
        gain = source_gain(voice, name)
        source = SOURCES[name]
        parts = [source(before_s, gain, "a", fade_in=True, fade_out=True), "[0:a]anull[v]"]
        inputs = "[a][v]"
        if after_s:
            parts.append(source(after_s, gain, "b", fade_in=True, fade_out=True))
            inputs += "[b]"
        graph = ";".join(parts) + f";{inputs}concat=n={len(inputs) // 3}:v=0:a=1[out]"
        return Recording(kind, voice, recipe(graph), shifted(voice.said, before_s * 1000))
    return make


music_around = around("music", "music-around")
music_before = around("music", "music-before", after_s=0)


def bed(name, kind, under_db):
    """A source under_db under the voice's mean level, from 5 s before the
    voice to 5 s after."""
    def make(voice):
        graph = (SOURCES[name](seconds(voice) + 10, source_gain(voice, name, under_db), "m",
                               fade_in=True, fade_out=True) +
                 ";[0:a]adelay=delays=5000:all=1[v];"
                 "[v][m]amix=inputs=2:duration=longest:normalize=0[out]")
        return Recording(kind, voice, recipe(graph), shifted(voice.said, 5000))
    return make


music_bed = bed("music", "music-bed", 15)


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


# Music under or around the voice that the music above is not: held tones
# with no pulse, vibrato, struck notes, drums, singing.
MUSIC = {f"organ-{d}": bed("organ", f"organ-{d}", d) for d in (25, 15, 8, 5, 0)}
MUSIC.update({"strings-12": bed("strings", "strings-12", 12),
              "piano-10": bed("piano", "piano-10", 10),
              "drums-10": bed("drums", "drums-10", 10),
              "sung-around": around("sung", "sung-around")})
RECORDINGS.update(MUSIC)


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


def stretched(heard, heard_on, made):
    """A transcript of the recording heard_on, its times mapped linearly from
    that voice's span onto the voice of `made`."""
    (first, last), (begin, end) = voice_span(heard_on), voice_span(made)
    scale = (end - begin) / (last - first)
    return [(w, round(begin + (s - first) * scale), round(begin + (e - first) * scale))
            for w, s, e in heard]


# (kind, the recording it is heard on, what the service answers)
KINDS = [(name, name, as_recognised) for name in RECORDINGS if name not in MUSIC] + [
    ("stops-at-80", "clean", stops_at_80),
    ("first-fifth-unheard", "clean", first_fifth_unheard),
    ("passage-unheard", "clean", passage_unheard),
    ("looped-phrase", "clean", looped_phrase),
    ("thank-you-8", "trailing-silence", thank_you(8)),
    ("thank-you-40", "trailing-silence", thank_you(40)),
    ("thank-you-120", "trailing-silence", thank_you(120)),
] + [(name, name, as_recognised) for name in MUSIC] + [
    ("other-text", "clean", None),  # what was heard of FOREIGN's text, stretched
]
# The kinds said by the fast, slow and festival voices: the plain recordings
# and failures, and the music.
FEW_KINDS = ["clean", "mp3", "music-bed", "noise-30", "stops-at-80", "first-fifth-unheard",
             "ad-lib", "thank-you-40"] + list(MUSIC)
EVERY_VOICE = ["us", "gb"]


def kinds_of(text, speaker):
    """The kinds judged for a text said by a speaker."""
    if text in FOREIGN:
        return ["other-text"] if speaker == "us" else []
    return [k for k, _, _ in KINDS if k != "other-text" and
            (speaker in EVERY_VOICE or k in FEW_KINDS)]


def heard_on(text, speaker, kind):
    """The (text, speaker, recording) whose transcript the case is answered from."""
    if kind == "other-text":
        return FOREIGN[text], speaker, "clean"
    return text, speaker, {k: r for k, r, _ in KINDS}[kind]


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


def export_fixtures(cases, fixtures, folder):
    os.makedirs(folder, exist_ok=True)
    for text, speaker, kind in fixtures:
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
    parser.add_argument("--only", action="append",
                        help="only the cases whose name holds this (or, repeated, any of these)")
    parser.add_argument("--json", help="write every figure to this file")
    parser.add_argument("--keep", help="make and keep the recordings in this folder")
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--cache", default=os.path.expanduser("~/.cache/reelbinder-real-speech"))
    parser.add_argument("--export-fixtures", metavar="DIR")
    parser.add_argument("--fixture", action="append", metavar="TEXT/SPEAKER/KIND",
                        help="a case to export in place of the usual seven; may be repeated")
    parser.add_argument("--dump", metavar="DIR",
                        help="write each case's words, transcript and answers here, one file a case")
    args = parser.parse_args()
    builds = [b.split("=", 1) for b in args.build]
    if not builds and not args.export_fixtures:
        builds = [["new", os.path.join(REPO, "build")]]
    for build in builds:
        build[1] = build_folder(build[0], build[1])
    args.builds = builds
    args.fixtures = FIXTURES
    if args.fixture:
        args.fixtures = [tuple(f.split("/")) for f in args.fixture]
        every = {case_name(t, s, k) for t in TEXTS for s in SPEAKERS for k in kinds_of(t, s)}
        for name in args.fixture:
            if name not in every:
                sys.exit(f"no case {name}")
    return args


def wanted(args):
    """The (text, speaker, kind) of the cases to judge and to export."""
    every = [(t, s, k) for t in TEXTS for s in SPEAKERS for k in kinds_of(t, s)]
    judged = [c for c in every
              if not args.only or any(only in case_name(*c) for only in args.only)]
    if not args.builds:
        judged = []
    exported = args.fixtures if args.export_fixtures else []
    return judged, exported


def sidecar_of(args):
    for _, folder in args.builds + [["", os.path.join(REPO, "build")]]:
        path = os.path.join(folder, "bin", "tts-sidecar")
        if os.access(path, os.X_OK):
            return path
    sys.exit("no bin/tts-sidecar in any build given")


def make_voices(sidecar, keys, folder, jobs):
    """The voices of the (text, speaker, recording) keys: each text said by
    each speaker, with the ad-lib where the recording is the ad-lib's."""
    said = sorted({(t, s, r == "ad-lib") for t, s, r in keys})
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        made = pool.map(lambda v: speak(sidecar, v[0], v[1], folder, ad_lib=v[2]), said)
        return dict(zip(said, made))


def made_and_heard(made, folder, cache, hear):
    """The recording made, and what pocketsphinx heard in it (none when not
    asked) and whether that came from the cache."""
    made = make_recording(made, folder)
    if not hear:
        return made, None, False
    heard, hit = recognise(made.path, cache)
    return made, heard, hit


def make_and_hear(voices, keys, heard_keys, folder, cache, jobs):
    """Each recording made and, for heard_keys, recognised as soon as it is
    made, the shortest first: a first run stopped early has every short
    case in the cache. The recordings, what was heard and how many came
    from the cache."""
    os.makedirs(cache, exist_ok=True)
    plans = {(t, s, r): RECORDINGS[r](voices[(t, s, r == "ad-lib")]) for t, s, r in keys}
    order = sorted(plans, key=lambda key: (plans[key].said[-1][2], key))
    recordings, heard, cached = {}, {}, 0
    with concurrent.futures.ProcessPoolExecutor(jobs) as pool:
        pending = {pool.submit(made_and_heard, plans[key], folder, cache, key in heard_keys): key
                   for key in order}
        for done in concurrent.futures.as_completed(pending):
            key = pending[done]
            recordings[key], heard_now, hit = done.result()
            if key in heard_keys:
                heard[key] = heard_now
                cached += hit
            print(f"\rmade {len(recordings)} of {len(pending)}, heard {len(heard)} of "
                  f"{len(heard_keys)}", end="", file=sys.stderr, flush=True)
    print(file=sys.stderr)
    return recordings, heard, cached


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
        base = {k: (r, answer) for k, r, answer in KINDS}
        heard_keys = {heard_on(*c) for c in needed}
        keys = {(t, s, base[k][0]) for t, s, k in needed} | heard_keys
        voices = make_voices(sidecar_of(args), keys, folder, args.jobs)
        made_at = time.monotonic()
        print(f"{len(voices)} voices said in {made_at - began:.1f} s; making and recognising "
              f"{len(keys)} recordings", file=sys.stderr)
        recordings, heard, cached = make_and_hear(voices, keys, heard_keys, folder, args.cache,
                                                  args.jobs)
        heard_at = time.monotonic()
        print(f"made {len(recordings)} and recognised {len(heard) - cached} ({cached} from the "
              f"cache) in {heard_at - made_at:.1f} s", file=sys.stderr)
        cases = {}
        for t, s, k in needed:
            r, answer = base[k]
            made = recordings[(t, s, r)]
            source = heard_on(t, s, k)
            transcript = (answer(heard[source], made) if answer else
                          stretched(heard[source], recordings[source], made))
            cases[case_name(t, s, k)] = Case(case_name(t, s, k), k, made, transcript)
        if args.export_fixtures:
            export_fixtures(cases, args.fixtures, args.export_fixtures)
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
        print(f"voices {made_at - began:.1f} s, recordings and recognition "
              f"{heard_at - made_at:.1f} s "
              f"({len(heard) - cached} recognised, {cached} cached), whole run {total:.1f} s")
        if args.json:
            with open(args.json, "w") as out:
                json.dump({"builds": dict(args.builds), "walls": walls, "rows": rows,
                           "recognised": len(heard) - cached, "cached": cached,
                           "seconds": total}, out, indent=1)


if __name__ == "__main__":
    main()
