#!/usr/bin/python3
"""Trains the mouth-shape network and writes its weight table and a test fixture.

Speech comes from espeak-ng (through ctypes) reading sentences of the licence texts
Debian ships; labels come from espeak's own phoneme events. Run with Debian's
python3 and python3-torch:  /usr/bin/python3 tools/lipsync/train.py
A rerun gives the same bytes (fixed seeds, deterministic kernels, fixed threads).
"""
import argparse
import ctypes
import hashlib
import os
import re
import struct
import subprocess
import sys
import time
import unicodedata
import wave

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import features as feat  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
LETTERS = "DBIGHAXEKJCF"
REST = LETTERS.index("X")
VOICES = ["en-us", "en-us+f3", "en", "en-gb-x-rp+f2", "en-029", "en-gb-x-gbcwmd+m3"]
# length, half length, syllabic, and the dental mark (t̪ is still a t)
IGNORED_MARKS = {"\u02d0", "\u02d1", "\u0329", "\u032a"}
LICENSES = "/usr/share/common-licenses"
TRAIN_SENTENCES = 190
HELD_OUT_SENTENCES = 24
SEED = 20261214


# ---------------------------------------------------------------- speech
class _Event(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("unique_identifier", ctypes.c_uint),
                ("text_position", ctypes.c_int), ("length", ctypes.c_int),
                ("audio_position", ctypes.c_int), ("sample", ctypes.c_int),
                ("user_data", ctypes.c_void_p), ("id", ctypes.c_char * 8)]


_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ctypes.c_short), ctypes.c_int,
                             ctypes.POINTER(_Event))
_EVENT_PHONEME = 7
_SYNCHRONOUS = 2
_INIT_PHONEME_EVENTS = 0x0001
_INIT_PHONEME_IPA = 0x0002
_INIT_DONT_EXIT = 0x8000
_RATE, _PITCH = 1, 3


class Espeak:
    def __init__(self):
        self.lib = ctypes.CDLL("libespeak-ng.so.1")
        self.rate = self.lib.espeak_Initialize(
            _SYNCHRONOUS, 0, None, _INIT_PHONEME_EVENTS | _INIT_PHONEME_IPA | _INIT_DONT_EXIT)
        if self.rate <= 0:
            raise SystemExit("espeak-ng did not start")
        self.audio = []
        self.events = []
        self._cb = _CALLBACK(self._collect)
        self.lib.espeak_SetSynthCallback(self._cb)

    def _collect(self, wav, count, events):
        if count > 0:
            self.audio.append(np.ctypeslib.as_array(wav, shape=(count,)).copy())
        i = 0
        while events[i].type != 0:
            e = events[i]
            if e.type == _EVENT_PHONEME:
                name = bytes(e.id).split(b"\0")[0].decode("utf-8")
                self.events.append((e.sample, name))
            i += 1
        return 0

    def say(self, text, voice, rate, pitch):
        if self.lib.espeak_SetVoiceByName(voice.encode()) != 0:
            raise SystemExit(f"espeak-ng has no voice {voice}")
        self.lib.espeak_SetParameter(_RATE, rate, 0)
        self.lib.espeak_SetParameter(_PITCH, pitch, 0)
        self.audio, self.events = [], []
        data = text.encode("utf-8")
        self.lib.espeak_Synth(data, len(data) + 1, 0, 1, 0, 0, None, None)
        pcm = np.concatenate(self.audio) if self.audio else np.zeros(0, np.int16)
        return pcm.astype(np.int16), list(self.events)


def resample(pcm, rate):
    """espeak's 16-bit output through ffmpeg, decoded as the program decodes a voice."""
    header = struct.pack("<4sI4s4sIHHIIHH4sI", b"RIFF", 36 + 2 * len(pcm), b"WAVE", b"fmt ", 16,
                         1, 1, rate, 2 * rate, 2, 16, b"data", 2 * len(pcm))
    run = subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "wav",
                          "-i", "pipe:0", "-vn", "-ac", "1", "-ar", "16000", "-f", "f32le",
                          "pipe:1"], input=header + pcm.tobytes(), capture_output=True, check=True)
    return np.frombuffer(run.stdout, dtype="<f4").astype(np.float32)


# ---------------------------------------------------------------- labels
def load_classes():
    table = {}
    with open(os.path.join(HERE, "classes.tsv"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            symbol, letter = line.rstrip("\n").split("\t")
            table[unicodedata.normalize("NFC", symbol)] = LETTERS.index(letter)
    return table


def split_symbols(name, table):
    """A phoneme name becomes the classes of its symbols, longest symbol first."""
    text = "".join(ch for ch in unicodedata.normalize("NFC", name) if ch not in IGNORED_MARKS)
    out = []
    i = 0
    longest = max(len(s) for s in table)
    while i < len(text):
        for size in range(min(longest, len(text) - i), 0, -1):
            if text[i:i + size] in table:
                out.append(table[text[i:i + size]])
                i += size
                break
        else:
            raise SystemExit(f"no mouth shape for {text[i]!r} (U+{ord(text[i]):04X}) in {name!r}")
    return out


def segments(events, end, table):
    """(start, stop, class) in espeak's samples; time outside them is at rest."""
    out = []
    for k, (start, name) in enumerate(events):
        stop = events[k + 1][0] if k + 1 < len(events) else end
        if stop <= start:
            continue
        classes = split_symbols(name, table) if name else [REST]
        share = (stop - start) / len(classes)
        for j, c in enumerate(classes):
            out.append((start + j * share, start + (j + 1) * share, c))
    return out


def frame_labels(segs, espeak_rate, lead, n):
    """Analysis frame t learns the shape at 10·(t−3) ms."""
    labels = np.full(n, REST, dtype=np.int64)
    if not segs:
        return labels
    starts = np.array([s[0] for s in segs]) * 16000.0 / espeak_rate + lead
    stops = np.array([s[1] for s in segs]) * 16000.0 / espeak_rate + lead
    classes = np.array([s[2] for s in segs])
    for t in range(3, n):
        pos = 160.0 * (t - 3)
        k = np.searchsorted(starts, pos, side="right") - 1
        if k >= 0 and pos < stops[k]:
            labels[t] = classes[k]
    return labels


# ---------------------------------------------------------------- corpus
def sentences():
    seen, out = set(), []
    for name in sorted(os.listdir(LICENSES)):
        path = os.path.join(LICENSES, name)
        if os.path.islink(path):
            continue
        text = open(path, encoding="utf-8", errors="replace").read()
        text = re.sub(r"\s+", " ", text)
        for s in re.split(r"(?<=[.!?])\s+", text):
            s = s.strip()
            words = s.split()
            if not (6 <= len(words) <= 22) or not re.fullmatch(r"[A-Za-z ,;:'()\-.!?\"]+", s):
                continue
            if sum(ch.isupper() for ch in s) > 0.3 * sum(ch.isalpha() for ch in s):
                continue
            key = s.lower()
            if key not in seen:
                seen.add(key)
                out.append(s)
    return out


def speak_all(speaker, table, jobs, rng):
    """Synthesises every (text, voice) job and resamples them all in one ffmpeg
    run: each clip starts on a multiple of 441 espeak samples (320 at 16 kHz)
    after a gap of silence, so the cut is exact and the resampler's tails stay
    in the gaps."""
    clips, events = [], []
    for text, voice in jobs:
        rate = int(rng.integers(130, 261))
        pitch = int(rng.integers(25, 76))
        pcm, ev = speaker.say(text, voice, rate, pitch)
        clips.append(pcm)
        events.append(ev)
    gap = 441 * 10
    starts, pieces, at = [], [], 0
    for pcm in clips:
        starts.append(at)
        size = -(-(len(pcm) + gap) // 441) * 441
        piece = np.zeros(size, np.int16)
        piece[:len(pcm)] = pcm
        pieces.append(piece)
        at += size
    x16 = resample(np.concatenate(pieces), speaker.rate)
    out = []
    for pcm, ev, start in zip(clips, events, starts):
        a = start * 320 // 441
        b = a + int(round(len(pcm) * 16000 / speaker.rate))
        out.append((x16[a:b], ev, len(pcm)))
    return out


def augment(speech, table, rng, espeak_rate):
    x, events, pcm_len = speech
    lead = int(rng.integers(0, 12800))
    tail = int(rng.integers(0, 12800))
    x = np.concatenate([np.zeros(lead, np.float32), x, np.zeros(tail, np.float32)])
    x = x * np.float32(10.0 ** (rng.uniform(-24.0, 6.0) / 20.0))
    if rng.random() < 0.5:
        x = x + rng.normal(0.0, 10.0 ** (rng.uniform(-90.0, -55.0) / 20.0), len(x))
    x = x.astype(np.float32)
    n = feat.frame_count(len(x))
    segs = segments(events, pcm_len, table)
    return x, frame_labels(segs, espeak_rate, lead, n)


def build_corpus(rng, texts, voices, speaker, table):
    jobs = [(text, voice) for text in texts for voice in voices]
    out = [augment(s, table, rng, speaker.rate) for s in speak_all(speaker, table, jobs, rng)]
    # Clips of nothing at all, and of faint noise only: the mouth rests.
    for k in range(8):
        x = np.zeros(int(rng.integers(400, 48000)), np.float32)
        if k % 2:
            x = (x + rng.normal(0.0, 1e-4, len(x))).astype(np.float32)
        out.append((x, np.full(feat.frame_count(len(x)), REST, dtype=np.int64)))
    return out


# ---------------------------------------------------------------- network
def make_model(torch):
    nn = torch.nn

    class LipSync(nn.Module):
        def __init__(self):
            super().__init__()
            self.norm = nn.BatchNorm1d(26, eps=1e-5, momentum=None)
            self.gru1 = nn.GRU(26, 80, batch_first=True)
            self.gru2 = nn.GRU(80, 80, batch_first=True)
            self.out = nn.Linear(80, 12)

        def forward(self, x, mask):
            y = torch.zeros_like(x)
            y[mask] = self.norm(x[mask])
            h1, _ = self.gru1(y)
            h2, _ = self.gru2(h1)
            return self.out(h2)

    return LipSync()


def batches(items, size, rng):
    order = rng.permutation(len(items))
    return [order[i:i + size] for i in range(0, len(order), size)]


def pad(torch, items, idx):
    n = max(len(items[i][1]) for i in idx)
    x = np.zeros((len(idx), n, 26), np.float32)
    y = np.full((len(idx), n), -100, np.int64)
    for row, i in enumerate(idx):
        f, lab = items[i]
        x[row, :len(lab)] = f
        y[row, :len(lab)] = lab
    xt, yt = torch.from_numpy(x), torch.from_numpy(y)
    return xt, yt, yt >= 0


def accuracy(torch, model, items):
    model.eval()
    right = total = 0
    with torch.no_grad():
        for f, lab in items:
            if len(lab) == 0:
                continue
            x = torch.from_numpy(f)[None]
            pred = model(x, torch.ones(x.shape[:2], dtype=torch.bool)).argmax(-1)[0].numpy()
            right += int((pred == lab).sum())
            total += len(lab)
    model.train()
    return right / total


def table_floats(model, fb):
    def flat(t):
        return t.detach().numpy().astype(np.float32).ravel()

    parts = [flat(model.norm.weight), flat(model.norm.bias), flat(model.norm.running_mean),
             flat(model.norm.running_var)]
    for g in (model.gru1, model.gru2):
        parts += [flat(g.weight_ih_l0), flat(g.weight_hh_l0), flat(g.bias_ih_l0), flat(g.bias_hh_l0)]
    parts += [flat(model.out.weight), flat(model.out.bias), fb.ravel()]
    table = np.concatenate(parts).astype("<f4")
    assert table.size == 68489, table.size
    return table


def numpy_logits(table, f):
    """Inference from the exported table alone, as the program runs it."""
    t = table.astype(np.float32)
    at = [0]

    def take(count):
        v = t[at[0]:at[0] + count]
        at[0] += count
        return v

    scale, shift, mean, var = take(26), take(26), take(26), take(26)
    layers = []
    for size in (26, 80):
        layers.append((take(240 * size).reshape(240, size), take(19200).reshape(240, 80),
                       take(240), take(240)))
    out_w, out_b = take(960).reshape(12, 80), take(12)
    h = [np.zeros(80, np.float32), np.zeros(80, np.float32)]
    logits = []
    sig = lambda v: 1.0 / (1.0 + np.exp(-v))  # noqa: E731
    for x in f:
        inp = ((x - mean) / np.sqrt(var + np.float32(1e-5))) * scale + shift
        for li, (wih, whh, bih, bhh) in enumerate(layers):
            gi = wih @ inp + bih
            gh = whh @ h[li] + bhh
            r = sig(gi[:80] + gh[:80])
            z = sig(gi[80:160] + gh[80:160])
            n = np.tanh(gi[160:] + r * gh[160:])
            h[li] = (z * h[li] + (1 - z) * n).astype(np.float32)
            inp = h[li]
        logits.append(out_w @ h[1] + out_b)
    return np.array(logits, np.float32)


def write_wav(path, x):
    pcm = np.clip(np.round(x * 32768.0), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(pcm.tobytes())
    return pcm.astype(np.float32) / np.float32(32768.0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--epochs", type=int, default=6)
    ap.add_argument("--check", action="store_true", help="only synthesise and label the corpus")
    ap.add_argument("--table", default=os.path.join(ROOT, "src/motion/data/lipsync_model.bin"))
    ap.add_argument("--fixture", default=os.path.join(ROOT, "tests/motion/data/lipsync"))
    args = ap.parse_args()
    started = time.time()

    rng = np.random.default_rng(SEED)
    texts = sentences()
    chosen = [texts[i] for i in rng.permutation(len(texts))[:TRAIN_SENTENCES + HELD_OUT_SENTENCES]]
    train_texts, held_texts = chosen[:TRAIN_SENTENCES], chosen[TRAIN_SENTENCES:]
    speaker, table = Espeak(), load_classes()
    fb = feat.mel_filterbank()
    train_audio = build_corpus(rng, train_texts, VOICES, speaker, table)
    held_jobs = [(t, VOICES[k % len(VOICES)]) for k, t in enumerate(held_texts)]
    held_audio = [augment(s, table, rng, speaker.rate)
                  for s in speak_all(speaker, table, held_jobs, rng)]
    train = [(feat.features(x, fb), lab) for x, lab in train_audio]
    held = [(feat.features(x, fb), lab) for x, lab in held_audio]
    frames = sum(len(lab) for _, lab in train)
    print(f"{len(texts)} sentences found; {len(train)} training clips, {frames} frames; "
          f"{len(held)} held-out clips ({time.time() - started:.0f} s)", flush=True)
    if args.check:
        return

    import torch
    torch.manual_seed(SEED)
    torch.use_deterministic_algorithms(True)
    torch.set_num_threads(2)
    torch.set_num_interop_threads(1)
    model = make_model(torch)
    opt = torch.optim.Adam(model.parameters(), lr=3e-3)
    sched = torch.optim.lr_scheduler.StepLR(opt, step_size=2, gamma=0.5)
    loss_fn = torch.nn.CrossEntropyLoss(ignore_index=-100)
    for epoch in range(args.epochs):
        for idx in batches(train, 16, rng):
            x, y, mask = pad(torch, train, idx)
            logits = model(x, mask)
            loss = loss_fn(logits.reshape(-1, 12), y.reshape(-1))
            opt.zero_grad()
            loss.backward()
            torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
            opt.step()
        sched.step()
        print(f"epoch {epoch + 1}: loss {loss.item():.3f}, held-out accuracy "
              f"{accuracy(torch, model, held):.3f} ({time.time() - started:.0f} s)", flush=True)

    counts = np.bincount(np.concatenate([lab for _, lab in train]), minlength=12)
    majority = int(counts.argmax())
    held_labels = np.concatenate([lab for _, lab in held])
    print(f"held-out frame accuracy {accuracy(torch, model, held):.3f}; majority baseline "
          f"({LETTERS[majority]}) {(held_labels == majority).mean():.3f}")

    weights = table_floats(model, fb)
    os.makedirs(os.path.dirname(args.table), exist_ok=True)
    with open(args.table, "wb") as f:
        f.write(weights.tobytes())
    print(f"{args.table}: {os.path.getsize(args.table)} bytes, sha256 "
          f"{hashlib.sha256(weights.tobytes()).hexdigest()}")

    # Two held-out clips as the program would read them (16 kHz 16-bit), with the
    # features and logits computed here, for the C++ side to match.
    os.makedirs(args.fixture, exist_ok=True)
    model.eval()
    worst = 0.0
    picks = sorted(range(len(held_audio)), key=lambda k: len(held_audio[k][0]))[:2]
    for name, k in zip(("one", "two"), picks):
        x = write_wav(os.path.join(args.fixture, f"{name}.wav"), held_audio[k][0])
        f = feat.features(x, fb)
        with torch.no_grad():
            t = torch.from_numpy(f)[None]
            logits = model(t, torch.ones(t.shape[:2], dtype=torch.bool))[0].numpy()
        worst = max(worst, float(np.abs(numpy_logits(weights, f) - logits).max()))
        f.astype("<f4").tofile(os.path.join(args.fixture, f"{name}.features.f32"))
        logits.astype("<f4").tofile(os.path.join(args.fixture, f"{name}.logits.f32"))
    print(f"numpy inference from the table matches torch within {worst:.2g}; "
          f"done in {time.time() - started:.0f} s")


if __name__ == "__main__":
    main()
