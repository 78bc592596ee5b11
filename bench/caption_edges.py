#!/usr/bin/env python3
"""caption_edges.py [--keep FOLDER] [--only narrated|timed] [build folder]

Two sets of renders through render_video over a grey picture, each measured
on its frames.

Narrated: Chinese and Japanese paragraphs narrated by the speech companion
with the offline voices (sit/cmn, jpx/ja), at 720 x 1280 with captions of
size 56 and at 1080 x 1920 with size 72, in DejaVu Sans, a caption per
sentence and three words a caption with the spoken word highlighted. For each
render it prints the frames with a caption, the frames with a caption pixel
in the four outer columns on either side (which must be none) and, a caption
per sentence, whether the captions with their tags and line breaks taken out
are the sentences as written.

Timed: word timings given directly, at both sizes, a caption per sentence
(and three words highlighted, or a caption per sentence with the spoken
word highlighted and popping, where a case says so): Hindi, Chinese,
Japanese, Thai, English, French, Arabic and Hebrew paragraphs, a Thai scene
of a minute without a full stop, an English sentence of 150 words without a
mark, a German compound, words with back-slashes, one-word captions too
tall for a third of the picture (a URL, Han, Thai, Latin), and a Japanese
job with a caption of kanji alone. Every frame (at 5 a second) is measured:
the caption's height (at most a third of the picture), the outer columns
(bare), and its lines, cut from the bottom at the line pitch: none wider
than the line, their widths adding up to more than (lines - 1) x 0.85 of
the line width in Chinese, x 0.7 in Japanese, English, French, Arabic and
Hebrew and x 0.5 in Thai, and in Chinese and Japanese none under 40 % of the
widest. With pop, every frame of a caption has as many lines as its first,
each standing where it stood there (only the popping word's line reaches
further, around its place), and every event of a caption the same lines.
The caption script is read too: the captions, shown by libass's rules, are
the words as written; Japanese words are never broken across lines; the
kanji-only caption of a Japanese job names no Chinese face; the Hindi
paragraph gives four captions and four subtitle cues.

--keep FOLDER keeps the videos and caption scripts there. Runs in a temporary
folder of its own (its own system temp folder too, so renders of other
checkouts are not touched). Needs ffmpeg; run by hand, never by ctest.
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import unicodedata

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


def caption(size, per_caption, highlight, animation="none"):
    return {"enabled": True, "font": "DejaVu Sans", "size": size, "color": "#ffffff",
            "outlineColor": "#000000", "outlineSize": 3, "position": "bottom",
            "wordsPerCaption": per_caption, "highlightCurrentWord": highlight,
            "highlightStyle": "color", "highlightColor": "#ffcc00", "highlightBgColor": "#000000",
            "animation": animation}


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


# Word timings given directly: (name, family, words, each word's ms,
# settings). A family names the fill a line must reach.
FILL = {"zh": 0.85, "ja": 0.7, "th": 0.5, "en": 0.7, "fr": 0.7, "ar": 0.7, "he": 0.7}
POP = "pop"  # a setting: a caption per sentence, the spoken word highlighted and popping
HINDI = "मैं आज सुबह बाज़ार गया। वहाँ बहुत भीड़ थी और सब कुछ महँगा था। तुम कल कहाँ थे? मैं पूरे दिन घर पर ही रहा।"
THAI_PHRASES = ["วันนี้อากาศดีมาก", "เราจะไปเที่ยวทะเลกัน", "ที่นั่นมีปลามากมาย", "และทรายขาวสะอาด",
                "เด็กๆชอบเล่นน้ำทะเล", "ผู้ใหญ่ชอบนั่งพักใต้ต้นมะพร้าว", "ตอนเย็นเรากินข้าวริมหาด",
                "แล้วดูพระอาทิตย์ตกด้วยกัน", "ลมทะเลพัดเย็นสบาย", "ทุกคนมีความสุขมาก"]
ENGLISH = ("the river wakes slowly under a grey sky and the boats drift past the old mill where "
           "children wave from the bridge").split()
CHINESE = "二零二三年的夏天我们一家人坐了很久的火车去南方一个安静又美丽的小城市看望住在那里的爷爷奶奶。他们的房子离海边很近，每天早上我们都去海边散步看日出。"
JAPANESE = "東京駅の近くにある小さなカフェで、友人と3時間ほど話しながら、地図を見て来週の予定を決めました。コーヒーも美味しかったです。"
JAPANESE_WORDS = ["カフェ", "コーヒー", "3時間", "地図", "東京駅", "友人", "来週"]
ENGLISH_PARAGRAPH = ("On a cold morning in early spring, the old fisherman pushed his small boat into the "
                     "grey water and rowed slowly past the harbour wall, where the gulls were already "
                     "crying over the nets. Nobody on the quay looked up.").split()
FRENCH_PARAGRAPH = ("Ce matin-là, la vieille dame a traversé tout le marché pour acheter des pommes, du "
                    "fromage et un bouquet de fleurs jaunes qu'elle voulait offrir à sa voisine malade. "
                    "Il pleuvait depuis l'aube.").split()
ARABIC_PARAGRAPH = ("استخدمت Google Maps للوصول إلى المتحف. كان الطقس جميلاً جداً في ذلك اليوم، وذهبنا إلى "
                    "الحديقة الكبيرة في وسط المدينة حيث جلسنا تحت الأشجار وتحدثنا طويلاً عن الأيام القديمة.").split()
HEBREW_PARAGRAPH = ("בבוקר קר אחד בתחילת האביב דחף הדייג הזקן את הסירה הקטנה שלו אל המים האפורים וחתר לאט "
                    "ליד חומת הנמל. איש לא הרים את עיניו.").split()
TALL_URL = "https://example.com/" + "path/" * 20
TALL_HAN = "火水" * 168
TALL_THAI = "สวัสดี" * 67
TALL_LATIN = "".join(chr(ord("a") + i % 26) for i in range(300))


def characters(text):
    """Chinese and Japanese cut a character a word, as a narration's timings
    cut them."""
    words = []
    for ch in text:
        if words and ch in "。、，？！":
            words[-1] += ch
        else:
            words.append(ch)
    return words


TIMED = [
    ("hindi", None, HINDI.split(), 350, [0]),
    ("chinese", "zh", characters(CHINESE), 250, [0, 3]),
    ("japanese", "ja", characters(JAPANESE), 250, [0, 3]),
    ("thai paragraph", "th", list(THAI_PHRASES), 1200, [0]),
    ("thai minute", "th", [THAI_PHRASES[i % len(THAI_PHRASES)] for i in range(50)], 1200, [0, 3]),
    ("english run-on", None, [ENGLISH[i % len(ENGLISH)] for i in range(150)], 400, [0]),
    ("german compound", None, "Donaudampfschifffahrtsgesellschaftskapitänsmützenabzeichen fährt.".split(), 800, [0]),
    ("back-slashes", None, ["我们\\去海边。", "C:\\", "drive", "full", "a\\Nb", "c\\nd", "e\\hf", "\\{x\\}"],
     500, [0, 3]),
    ("kanji alone in japanese", None, ["東京", "大学", "医学部。", "今日は", "晴れです。"], 500, [0]),
    ("english paragraph", "en", ENGLISH_PARAGRAPH, 300, [0, POP]),
    ("french paragraph", "fr", FRENCH_PARAGRAPH, 300, [0, POP]),
    ("arabic paragraph", "ar", ARABIC_PARAGRAPH, 350, [0, 3, POP]),
    ("hebrew paragraph", "he", HEBREW_PARAGRAPH, 350, [0, POP]),
    ("a url alone", None, ["see", TALL_URL + "."], 3000, [0, POP]),
    ("han alone", None, [TALL_HAN + "。"], 6000, [0, POP]),
    ("thai alone", None, [TALL_THAI], 6000, [0, POP]),
    ("latin alone", None, [TALL_LATIN + "."], 6000, [0, POP]),
]


def libass_shows(text):
    """What libass shows of an event: tags out, \\N a line feed, \\n and \\h
    spaces, \\{ and \\} braces, any other back-slash itself; format
    characters (joiners, direction marks) and text drawn at no width (a
    popping caption's room on each line) show nothing."""
    out, i, hidden = [], 0, False
    while i < len(text):
        if text[i] == "{":
            close = text.find("}", i)
            for scale in re.findall(r"\\fscx([0-9.]+)", text[i:len(text) if close < 0 else close]):
                hidden = float(scale) == 0
            i = len(text) if close < 0 else close + 1
            continue
        if hidden:
            i += 1
            continue
        if text[i] == "\\" and i + 1 < len(text) and text[i + 1] in "Nnh{}":
            out.append({"N": "\n", "n": " ", "h": " "}.get(text[i + 1], text[i + 1]))
            i += 2
            continue
        if unicodedata.category(text[i]) != "Cf":
            out.append(text[i])
        i += 1
    return "".join(out)


def frames_of(video, width, height):
    proc = subprocess.Popen(["ffmpeg", "-v", "error", "-i", video, "-f", "rawvideo", "-pix_fmt", "gray", "-"],
                            stdout=subprocess.PIPE)
    size = width * height
    while True:
        frame = proc.stdout.read(size)
        if len(frame) < size:
            break
        yield frame
    proc.wait()


# Each grey level to 1 where it differs from the picture's grey, else 0.
LIT = bytes(0 if GREY - DIFFERENCE <= v <= GREY + DIFFERENCE else 1 for v in range(256))


def measure(frame, width, height, pitch):
    """The caption's rows (top, bottom), whether it reaches the outer
    columns, and the width of each of its lines, cut from the bottom at the
    line pitch; None without a caption."""
    mask = frame.translate(LIT)
    spans = {}
    for y in range(height):
        row = mask[y * width:(y + 1) * width]
        left = row.find(1)
        if left >= 0:
            spans[y] = (left, row.rfind(1))
    if not spans:
        return None
    top, bottom = min(spans), max(spans)
    outer = any(left < OUTER or right >= width - OUTER for left, right in spans.values())
    count = max(1, round((bottom - top + 1) / pitch))
    widths = []
    for k in range(count):
        band = [spans[y] for y in range(max(top, round(bottom + 1 - (k + 1) * pitch)), round(bottom + 1 - k * pitch))
                if y in spans]
        if band:
            widths.append(max(r for _, r in band) - min(l for l, _ in band) + 1)
    return top, bottom, outer, widths


def ink_bands(frame, width, height):
    """The runs of rows holding a caption pixel, (top, bottom) each."""
    mask = frame.translate(LIT)
    bands = []
    for y in range(height):
        if mask.find(1, y * width, (y + 1) * width) < 0:
            continue
        if bands and bands[-1][1] == y - 1:
            bands[-1][1] = y
        else:
            bands.append([y, y])
    return [tuple(band) for band in bands]


def timed(build, folder, env, script, keep):
    failures = 0
    for name, family, words, each, settings in TIMED:
        timed_words = [{"word": w, "startMs": i * each, "endMs": i * each + each - 50} for i, w in enumerate(words)]
        duration = len(words) * each + 500
        for width, height, size in SIZES:
            picture = grey_picture(folder, width, height)
            play_y = 1920 if width < height else 1080
            play_x = round(play_y * width / height)
            line_width = (play_x - 80) * width / play_x
            for setting in settings:
                pop = setting == POP
                per_caption = 0 if pop else setting
                # Popping lines keep room for a word at 125 %.
                pitch = size * height / play_y * (1.25 if pop else 1)
                out = os.path.join(keep or folder, f"{name.replace(' ', '_')}_{width}_{setting}.mp4")
                render(build, env, {"fps": 5, "width": width, "height": height, "outPath": out,
                                    "scenes": [{"visualKind": "image", "visualPath": picture,
                                                "durationMs": duration, "words": timed_words}],
                                    "caption": caption(size, per_caption, per_caption > 0 or pop,
                                                       "pop" if pop else "none")})
                events = events_of(script)
                if keep:
                    with open(out[:-4] + ".ass", "w", encoding="utf-8") as copy:
                        copy.write("\n".join(events) + "\n")
                problems = []
                # The captions as libass shows them: the words as written.
                pieces = []
                spans = []  # each caption's first start, last end and events
                for event, (start, end) in zip(events, times_of(script)):
                    text = libass_shows(event)
                    if not pieces or pieces[-1] != text:
                        pieces.append(text)
                        spans.append([start, end, 0])
                    spans[-1][1] = end
                    spans[-1][2] += 1
                if pop:
                    # Every event of a caption shows the same lines.
                    for a, b in zip(events, events[1:]):
                        if libass_shows(a) == libass_shows(b) and a.count("\\N") != b.count("\\N"):
                            problems.append(f"lines change within a caption: {a[:60]}")
                spaced = family not in ("zh", "ja") and not name.startswith(("han alone", "thai alone"))
                joined = (" " if spaced else "").join(p.replace("\n", " " if spaced else "") for p in pieces)
                expected = (" " if spaced else "").join(words) if name != "back-slashes" else None
                if name.endswith(" alone"):
                    # Cut pieces of one word: the letters, in order or as a
                    # set.
                    shown_letters = sorted(joined.replace(" ", "").replace("\u200e", "").replace("\u200f", ""))
                    expected = None if sorted("".join(words)) == shown_letters else "".join(words)
                if expected is not None and joined.replace(" ", "") != expected.replace(" ", ""):
                    problems.append(f"shown {joined!r}")
                if name == "back-slashes":
                    for want in ["我们\\去海边。", "C:\\ drive full", "a\\Nb", "c\\nd", "e\\hf", "\\{x\\}"]:
                        if not any(want in p for p in pieces) and want not in joined:
                            problems.append(f"{want!r} not shown as written")
                if family == "ja":
                    for event in events:
                        lines = [libass_shows(part) for part in event.split("\\N")]
                        for a, b in zip(lines, lines[1:]):
                            for word in JAPANESE_WORDS:
                                for cut in range(1, len(word)):
                                    if a.endswith(word[:cut]) and b.startswith(word[cut:]):
                                        problems.append(f"{word} broken: {a}|{b}")
                if name == "kanji alone in japanese" and any("CJK SC" in e for e in events):
                    problems.append("a Chinese face in a Japanese job")
                if name == "hindi" and per_caption == 0:
                    if len(pieces) != 4:
                        problems.append(f"{len(pieces)} captions")
                    srt = os.path.join(folder, "hindi.srt")
                    answer = subprocess.run([os.path.join(build, "bin", "reelbinder-invoke"), "render_subtitles",
                                             json.dumps({"scenes": [{"visualKind": "image", "durationMs": duration,
                                                                     "words": timed_words}], "path": srt})],
                                            env=env, capture_output=True, text=True).stdout.strip().splitlines()
                    if not answer or answer[-1] != "4":
                        problems.append(f"subtitle cues: {answer[-1:] if answer else answer}")
                # The frames.
                frames = captioned = 0
                tallest = 0
                fills = []
                lines_of = {}  # caption -> the line count of its first frame
                rest_of = {}  # caption -> the ink bands of its first frame
                for frame in frames_of(out, width, height):
                    frames += 1
                    m = measure(frame, width, height, pitch)
                    if m is None:
                        continue
                    captioned += 1
                    top, bottom, outer, widths = m
                    if pop and not name.endswith(" alone"):
                        # (A word alone on several lines pops on all of them
                        # at once: only the script tells its lines.)
                        t = (frames - 1) / 5
                        which = next((k for k, (a, b, n) in enumerate(spans) if a <= t < b and n > 1), None)
                        if which is not None and lines_of.setdefault(which, len(widths)) != len(widths):
                            problems.append(f"frame {frames - 1}: {len(widths)} lines, "
                                            f"{lines_of[which]} in the caption's first frame")
                        # Every line stands where it stood in the caption's
                        # first frame: only the lines of the word popping
                        # there and of the word popping now reach further or
                        # less far, around their places, never shifted.
                        bands = ink_bands(frame, width, height)
                        rest = rest_of.setdefault(which, bands) if which is not None else bands
                        if len(bands) == len(rest):
                            def around(a, b):
                                return a[0] <= b[0] + 1 and a[1] >= b[1] - 1
                            changed = [(a, b) for a, b in zip(rest, bands) if abs(a[0] - b[0]) > 1 or abs(a[1] - b[1]) > 1]
                            if len(changed) > 2 or any(not around(a, b) and not around(b, a) for a, b in changed):
                                problems.append(f"frame {frames - 1}: lines moved {changed}")
                    tallest = max(tallest, bottom - top + 1)
                    if bottom - top + 1 > height / 3:
                        problems.append(f"frame {frames - 1}: {bottom - top + 1} rows high")
                    if outer:
                        problems.append(f"frame {frames - 1}: caption pixels in the outer columns")
                    if max(widths) > line_width + 8:
                        problems.append(f"frame {frames - 1}: a line {max(widths)} wide")
                    if family in FILL and per_caption == 0 and not pop and len(widths) > 1:
                        fill = sum(widths) / ((len(widths) - 1) * line_width)
                        fills.append(fill)
                        if fill <= FILL[family]:
                            problems.append(f"frame {frames - 1}: {len(widths)} lines filled {fill:.2f}")
                        if family in ("zh", "ja") and min(widths) < 0.4 * max(widths):
                            problems.append(f"frame {frames - 1}: a line of {min(widths)} under {max(widths)}")
                line = (f"  {name}, {width}x{height} size {size}, {per_caption or 'a sentence'} a caption: "
                        f"{len(pieces)} captions, {captioned} of {frames} frames with one, the tallest "
                        f"{tallest} rows of {height}")
                if fills:
                    line += f", fill {min(fills):.2f} at least"
                unique = list(dict.fromkeys(problems))
                if unique:
                    failures += 1
                    line += "\n    " + "\n    ".join(unique[:8])
                print(line, flush=True)
    return failures


def render(build, env, job):
    run = subprocess.run([os.path.join(build, "bin", "reelbinder-invoke"), "render_video",
                          json.dumps({"req": job})], env=env, capture_output=True, text=True)
    if run.returncode != 0:
        raise SystemExit(f"render_video failed: {run.stdout.strip()[-400:]}")


def times_of(script):
    """Each event's start and end, in seconds."""
    def seconds(clock):
        h, m, s = clock.split(":")
        return int(h) * 3600 + int(m) * 60 + float(s)
    with open(script, encoding="utf-8") as ass:
        return [(seconds(f[1]), seconds(f[2])) for f in
                (line.split(",", 9) for line in ass.read().splitlines() if line.startswith("Dialogue: "))]


def events_of(script):
    with open(script, encoding="utf-8") as ass:
        return [line.split(",", 9)[9] for line in ass.read().splitlines() if line.startswith("Dialogue: ")]


def grey_picture(folder, width, height):
    picture = os.path.join(folder, f"grey_{width}.png")
    if not os.path.exists(picture):
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        f"color=c=0x{GREY:02x}{GREY:02x}{GREY:02x}:s={width}x{height}",
                        "-frames:v", "1", picture], check=True)
    return picture


def narrated(build, folder, env, script, keep):
    failures = 0
    for name, voice, sentences in PARAGRAPHS:
        audio, duration, words = narrate(build, folder, name, voice, "".join(sentences))
        print(f"{name}: {duration} ms, words {[w['word'] for w in words]}")
        for width, height, size in SIZES:
            picture = grey_picture(folder, width, height)
            for setting, per_caption, highlight in SETTINGS:
                out = os.path.join(keep or folder, f"{name}_{width}x{height}_{per_caption}.mp4")
                render(build, env, {"fps": 25, "width": width, "height": height, "outPath": out,
                                    "scenes": [{"visualKind": "image", "visualPath": picture,
                                                "durationMs": duration, "words": words}],
                                    "narration": {"path": audio},
                                    "caption": caption(size, per_caption, highlight)})
                events = events_of(script)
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
    return failures


def main():
    args = sys.argv[1:]
    keep = None
    only = None
    while args[:1] in (["--keep"], ["--only"]):
        if args[0] == "--keep":
            keep = args[1]
            os.makedirs(keep, exist_ok=True)
        else:
            only = args[1]
        args = args[2:]
    build = os.path.abspath(args[0] if args else os.path.join(os.path.dirname(__file__), "..", "build"))
    failures = 0
    with tempfile.TemporaryDirectory(prefix="caption-edges-") as folder:
        env = dict(os.environ, TMPDIR=os.path.join(folder, "system-temp"))
        os.makedirs(env["TMPDIR"])
        script = os.path.join(env["TMPDIR"], "reelbinder", "tmp", "captions.ass")
        if only in (None, "narrated"):
            failures += narrated(build, folder, env, script, keep)
        if only in (None, "timed"):
            failures += timed(build, folder, env, script, keep)
    print("all inside, all as written" if failures == 0 else f"{failures} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
