"""The mouth-shape features in numpy: the same steps the program's analysis takes.

Frames of 400 samples every 160 samples at 16 kHz, a periodic Hann window, the
power spectrum of a 400-point real transform, 13 mel-band log energies and their
deltas. The program computes the transform in single precision; here it is done
in double precision and rounded, which is closer than either to the exact value.
"""
import numpy as np

RATE = 16000
WIN = 400
HOP = 160
BANDS = 13
BINS = WIN // 2 + 1


def mel(f):
    return 2595.0 * np.log10(1.0 + f / 700.0)


def mel_to_hz(m):
    return 700.0 * (10.0 ** (m / 2595.0) - 1.0)


def mel_filterbank():
    """201 x 13 float32, bin-major. The top edge is set to exactly 8000 Hz: the
    round trip through the mel scale lands a hair above it and would give bin
    200 a tiny weight."""
    edges = mel_to_hz(np.linspace(0.0, mel(8000.0), BANDS + 2))
    edges[0] = 0.0
    edges[-1] = 8000.0
    fb = np.zeros((BINS, BANDS), dtype=np.float64)
    for i in range(BINS):
        f = 40.0 * i
        for b in range(BANDS):
            lo, mid, hi = edges[b], edges[b + 1], edges[b + 2]
            fb[i, b] = max(0.0, min((f - lo) / (mid - lo), (hi - f) / (hi - mid)))
    return fb.astype(np.float32)


def frame_count(length):
    return (length - 240) // 160 if length >= WIN else 0


def window():
    k = np.arange(WIN, dtype=np.float32)
    s = np.sin((k / np.float32(WIN)) * np.float32(np.pi)).astype(np.float32)
    return (s * s).astype(np.float32)


def features(samples, fb):
    """samples: float32 array. Answers (n, 26) float32."""
    x = np.asarray(samples, dtype=np.float32)
    n = frame_count(len(x))
    if n == 0:
        return np.zeros((0, 2 * BANDS), dtype=np.float32)
    idx = HOP * np.arange(n)[:, None] + np.arange(WIN)[None, :]
    frames = (x[idx] * window()[None, :]).astype(np.float32)
    spec = np.fft.rfft(frames.astype(np.float64), axis=1)
    re = spec.real.astype(np.float32)
    im = spec.imag.astype(np.float32)
    power = (re * re + im * im).astype(np.float32)
    energy = (power.astype(np.float64) @ fb.astype(np.float64)).astype(np.float32)
    e = (np.float32(10.0) * np.log10(np.maximum(energy, np.float32(1e-10)))).astype(np.float32)
    pad = np.zeros((n + 3, BANDS), dtype=np.float32)  # rows: t-2 .. t+1 around 0..n-1
    pad[2:n + 2] = e
    cur, nxt, prev2, prev1 = pad[2:n + 2], pad[3:n + 3], pad[0:n], pad[1:n + 1]
    d = ((((cur + nxt).astype(np.float32) - prev2).astype(np.float32) - prev1) * np.float32(0.5))
    return np.concatenate([e, d.astype(np.float32)], axis=1).astype(np.float32)
