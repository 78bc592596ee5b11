#!/usr/bin/env python3
"""caption_edges.py [--keep FOLDER] [build folder]

Chinese and Japanese paragraphs narrated by the speech companion with the
offline voices (sit/cmn, jpx/ja), then rendered through render_video over a
grey picture at 720 x 1280 with captions of size 56 and at 1080 x 1920 with
size 72, in DejaVu Sans, a caption per sentence and three words a caption
with the spoken word highlighted. For each render it prints the frames with
a caption, the frames with a caption pixel in the four outer columns on
either side (which must be none) and, a caption per sentence, whether the
captions with their tags and line breaks taken out are the sentences as
written. --keep FOLDER keeps the videos and caption scripts there. Runs in a
temporary folder of its own (its own system temp folder too, so renders of
other checkouts are not touched). Needs ffmpeg; run by hand, never by ctest.
"""
import json
import os
import re
import subprocess
import sys
import tempfile

PARAGRAPHS = [
    ("chinese", "sit/cmn", [
        "二零二三年的夏天我们一家人坐了很久的火车去南方一个安静又美丽的小城市看望住在那里的爷爷奶奶。",
        "他们的房子离海边很近。",
        "每天早上我们都去海边散步，看日出！",
    ]),
    ("japanese", "jpx/ja", [
        "昨日の夕方、私たちは駅の近くにある小さな喫茶店で久しぶりに会った古い友人と長い時間話しました。",
        "窓の外では冷たい雨が静かに降り続いていました。",
        "友人は「また会おう」と言いました。",
    ]),
]
SIZES = [(720, 1280, 56), (1080, 1920, 72)]
SETTINGS = [("a caption per sentence", 0, False), ("three words, highlighted", 3, True)]
OUTER = 4          # columns on each side that must stay bare
GREY = 0x80        # the picture's level; a caption pixel differs from it
DIFFERENCE = 24    # by more than this


def caption(size, per_caption, highlight):
    return {"enabled": True, "font": "DejaVu Sans", "size": size, "color": "#ffffff",
            "outlineColor": "#000000", "outlineSize": 3, "position": "bottom",
            "wordsPerCaption": per_caption, "highlightCurrentWord": highlight,
            "highlightStyle": "color", "highlightColor": "#ffcc00", "highlightBgColor": "#000000",
            "animation": "none"}


def narrate(build, folder, name, voice, text):
    job = os.path.join(folder, f"{name}.json")
    audio = os.path.join(folder, f"{name}.mp3")
    with open(job, "w") as out:
        json.dump({"text": text, "voice": voice, "rate": "+0%", "pitch": "+0Hz", "outPath": audio}, out)
    answer = json.loads(subprocess.run([os.path.join(build, "bin", "tts-sidecar"), "--synthesize", job],
                                       check=True, capture_output=True, text=True).stdout)
    if not answer.get("ok"):
        raise SystemExit(f"narration failed: {answer.get('error')}")
    return audio, answer["durationMs"], answer["words"]


def shown(event_text):
    """What an event shows: no tags, no line breaks."""
    return re.sub(r"\{[^}]*\}", "", event_text).replace("\\N", "")


def scan(video, width, height):
    """(frames, frames with a caption pixel, frames with one in the outer
    columns, the first such frame)."""
    proc = subprocess.Popen(["ffmpeg", "-v", "error", "-i", video, "-f", "rawvideo", "-pix_fmt", "gray", "-"],
                            stdout=subprocess.PIPE)
    size = width * height
    frames = captioned = outside = 0
    first_outside = None
    low, high = bytes([GREY - DIFFERENCE]), bytes([GREY + DIFFERENCE])
    while True:
        frame = proc.stdout.read(size)
        if len(frame) < size:
            break
        if min(frame) < low[0] or max(frame) > high[0]:
            captioned += 1
            columns = b"".join(frame[x::width] for x in list(range(OUTER)) + list(range(width - OUTER, width)))
            if min(columns) < low[0] or max(columns) > high[0]:
                outside += 1
                first_outside = frames if first_outside is None else first_outside
        frames += 1
    proc.wait()
    return frames, captioned, outside, first_outside


def main():
    args = sys.argv[1:]
    keep = None
    if args[:1] == ["--keep"]:
        keep, args = args[1], args[2:]
        os.makedirs(keep, exist_ok=True)
    build = os.path.abspath(args[0] if args else os.path.join(os.path.dirname(__file__), "..", "build"))
    failures = 0
    with tempfile.TemporaryDirectory(prefix="caption-edges-") as folder:
        env = dict(os.environ, TMPDIR=os.path.join(folder, "system-temp"))
        os.makedirs(env["TMPDIR"])
        script = os.path.join(env["TMPDIR"], "reelbinder", "tmp", "captions.ass")
        for name, voice, sentences in PARAGRAPHS:
            audio, duration, words = narrate(build, folder, name, voice, "".join(sentences))
            print(f"{name}: {duration} ms, words {[w['word'] for w in words]}")
            for width, height, size in SIZES:
                picture = os.path.join(folder, f"grey_{width}.png")
                subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                f"color=c=0x{GREY:02x}{GREY:02x}{GREY:02x}:s={width}x{height}",
                                "-frames:v", "1", picture], check=True)
                for setting, per_caption, highlight in SETTINGS:
                    out = os.path.join(keep or folder, f"{name}_{width}x{height}_{per_caption}.mp4")
                    job = {"fps": 25, "width": width, "height": height, "outPath": out,
                           "scenes": [{"visualKind": "image", "visualPath": picture,
                                       "durationMs": duration, "words": words}],
                           "narration": {"path": audio},
                           "caption": caption(size, per_caption, highlight)}
                    run = subprocess.run([os.path.join(build, "bin", "reelbinder-invoke"), "render_video",
                                          json.dumps({"req": job})], env=env, capture_output=True, text=True)
                    if run.returncode != 0:
                        raise SystemExit(f"render_video failed: {run.stdout.strip()}")
                    with open(script, encoding="utf-8") as ass:
                        events = [line.split(",", 9)[9] for line in ass.read().splitlines()
                                  if line.startswith("Dialogue: ")]
                    if keep:
                        with open(out[:-4] + ".ass", "w", encoding="utf-8") as copy:
                            copy.write("\n".join(events) + "\n")
                    frames, captioned, outside, first = scan(out, width, height)
                    line = (f"  {width}x{height} size {size}, {setting}: {frames} frames, {captioned} with a "
                            f"caption, {outside} with caption pixels in the outer {OUTER} columns")
                    if outside:
                        line += f" (first: frame {first})"
                        failures += 1
                    if per_caption == 0:
                        texts = [shown(event) for event in events]
                        same = texts == sentences
                        line += f"; sentences as written: {'yes' if same else 'NO'}"
                        failures += 0 if same else 1
                        if not same:
                            line += f" {texts}"
                    print(line, flush=True)
    print("all inside, all as written" if failures == 0 else f"{failures} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
