#include "render/captions_ass.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include "core/number_text.h"
#include "core/settings.h"
#include "core/text.h"
#include "render/filter_expr.h"
#include "render/words.h"

namespace rb {
namespace {

struct ScriptSize {
  std::uint32_t x;
  std::uint32_t y;
};

ScriptSize PlayRes(std::uint32_t width, std::uint32_t height) {
  if (height == 0) return {std::max<std::uint32_t>(width, 1), 1080};
  const std::uint32_t y = width < height ? 1920 : 1080;
  const auto x = RoundHalfAway<std::uint32_t>(static_cast<double>(y) * width / height);
  return {std::max<std::uint32_t>(x, 1), y};
}

// Line breaks and commas would end the Style line or shift its fields.
std::string StyleFontName(std::string_view font) {
  if (TrimWhiteSpace(font).empty()) return "Arial";
  std::string out(font);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == ',') c = ' ';
  }
  return out;
}

struct Event {
  double start;
  double end;
  std::string text;
};

struct Colours {
  std::string base, outline, highlight, box;
};

// A caption, or a piece of one cut for its height.
struct CaptionPiece {
  CaptionGroup words;
  std::vector<std::string> escaped;  // the words as its events show them
  bool until_next;                   // shown until the next piece starts
  bool reads_rtl;                    // its sentences read right to left
};

// The job's captions, and for each whether the sentences it holds words of
// read right to left: a caption of a few words of a sentence is set in the
// sentence's direction, whatever its own words are.
struct Captions {
  std::vector<CaptionGroup> groups;
  std::vector<bool> reads_rtl;
};

Captions GroupCaptions(const std::vector<std::vector<WordTiming>>& scene_words,
                       std::uint32_t words_per_caption) {
  Captions captions;
  for (const std::vector<WordTiming>& words : scene_words) {
    const std::size_t first = captions.groups.size();
    for (CaptionGroup& group : group_caption_words({words}, words_per_caption)) {
      captions.groups.push_back(std::move(group));
    }
    // Each sentence of the scene counted once, and added to the count of
    // every caption holding some of its words.
    std::vector<DirectionCount> counts(captions.groups.size() - first);
    DirectionCount sentence;
    std::size_t from = 0;  // the first caption of the open sentence
    for (std::size_t g = 0; g < counts.size(); ++g) {
      const CaptionGroup& group = captions.groups[first + g];
      for (std::size_t w = 0; w < group.size(); ++w) {
        sentence.Add(group[w].word);
        const bool last = g + 1 == counts.size() && w + 1 == group.size();
        if (!EndsSentence(group[w].word) && !last) continue;
        for (std::size_t k = from; k <= g; ++k) counts[k].Add(sentence);
        sentence = {};
        from = w + 1 == group.size() ? g + 1 : g;
      }
    }
    for (const DirectionCount& count : counts) captions.reads_rtl.push_back(count.RightToLeft());
  }
  return captions;
}

// The explicit embeddings, overrides and isolates of bidirectional text
// (U+202A ... U+202E, U+2066 ... U+2069).
bool IsBidiControl(char32_t c) { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

// The word as the captions can draw it: marks stacked on a letter taller
// than a line dropped (a deeper pile would stand over the lines around it,
// off the picture), and the skin tones of emoji too (the outline emoji face
// draws a tone as a swatch of its own beside the emoji, and libass draws no
// colour emoji). The explicit direction controls go too: the writer orders
// the words of each line itself and measures none of their effect, and,
// nested deep, they crash the renderer.
std::string DrawableWord(const WidthMeasure& measure, std::string_view word) {
  std::string out;
  out.reserve(word.size());
  for (std::size_t i = 0; i < word.size();) {
    const std::size_t at = i;
    const char32_t c = NextChar(word, i);
    const bool skin_tone = c >= 0x1F3FB && c <= 0x1F3FF && at > 0;
    if (!skin_tone && !IsBidiControl(c)) out += word.substr(at, i - at);
  }
  return KeepMarksThatFit(measure, out);
}

// What the job's words ask of the faces: the face its Han is set in, and
// its Arabic-script letters.
struct JobScripts {
  std::string_view han_face;  // empty: the renderer's own (Japanese forms)
  std::string arabic;
};

// Japanese has Kana in most sentences: a paragraph heavy with kanji (news,
// law) still has them for a quarter of its Han and Kana. Korean writes most
// words in Hangul. A Chinese job that quotes a Japanese or Korean word or two keeps
// the Chinese forms of its Han.
constexpr double kJapaneseKana = 0.2;
constexpr double kKoreanHangul = 0.2;

// Whether `part` is at least `share` of part + rest.
bool IsShare(std::size_t part, std::size_t rest, double share) {
  return part > 0 && static_cast<double>(part) >= share * static_cast<double>(part + rest);
}

// The Han of a job with a real share of Kana takes the Japanese forms;
// otherwise of a job with a real share of Hangul, the Korean forms; any
// other, the Chinese (Simplified) forms.
std::string_view HanFace(std::size_t han, std::size_t kana, std::size_t hangul) {
  if (han == 0 || IsShare(kana, han, kJapaneseKana)) return {};
  return IsShare(hangul, han, kKoreanHangul) ? kKoreanFace : kChineseFace;
}

JobScripts ReadJobScripts(const std::vector<CaptionGroup>& groups) {
  std::size_t han = 0, kana = 0, hangul = 0;
  JobScripts scripts;
  for (const CaptionGroup& group : groups) {
    for (const WordTiming& w : group) {
      for (std::size_t i = 0; i < w.word.size();) {
        const std::size_t at = i;
        const auto c = static_cast<UChar32>(NextChar(w.word, i));
        UErrorCode status = U_ZERO_ERROR;
        if (uscript_hasScript(c, USCRIPT_HIRAGANA) || uscript_hasScript(c, USCRIPT_KATAKANA)) {
          if (!uscript_hasScript(c, USCRIPT_HAN)) ++kana;
        } else if (uscript_hasScript(c, USCRIPT_HAN)) {
          if (uscript_getScript(c, &status) == USCRIPT_HAN) ++han;
        } else if (uscript_getScript(c, &status) == USCRIPT_HANGUL) {
          ++hangul;
        } else if (uscript_hasScript(c, USCRIPT_ARABIC)) {
          scripts.arabic += w.word.substr(at, i - at);
        }
      }
    }
  }
  scripts.han_face = HanFace(han, kana, hangul);
  return scripts;
}

// The face Arabic-script captions are drawn with when the caption font
// leaves letters of the job unjoined.
constexpr std::string_view kArabicFace = "Noto Naskh Arabic";

}  // namespace

std::vector<std::vector<WordTiming>> timeline_words(const std::vector<RenderScene>& scenes) {
  std::vector<std::vector<WordTiming>> out;
  out.reserve(scenes.size());
  std::uint64_t offset = 0;
  for (const RenderScene& scene : scenes) {
    std::vector<WordTiming> words = fit_scene_words(scene.words, scene.duration_ms);
    for (WordTiming& w : words) {
      w.start_ms = SaturatingAdd(w.start_ms, offset);
      w.end_ms = SaturatingAdd(w.end_ms, offset);
    }
    out.push_back(std::move(words));
    offset = SaturatingAdd(offset, scene.duration_ms);
  }
  return out;
}

std::vector<CaptionGroup> group_caption_words(
    const std::vector<std::vector<WordTiming>>& scene_words, std::uint32_t words_per_caption) {
  std::vector<CaptionGroup> groups;
  for (const auto& words : scene_words) {
    CaptionGroup open;
    for (const WordTiming& w : words) {
      if (TrimWhiteSpace(w.word).empty()) continue;
      open.push_back(w);
      const bool full = words_per_caption > 0 ? open.size() >= words_per_caption
                                              : EndsSentence(w.word);
      if (full) groups.push_back(std::exchange(open, {}));
    }
    if (!open.empty()) groups.push_back(std::move(open));
  }
  return groups;
}

Result<std::string> build_captions_ass(const RenderRequest& request,
                                       const CaptionFontMetrics* metrics,
                                       const CancelToken& cancel) {
  const CaptionSpec& caption = request.caption;
  const ScriptSize res = PlayRes(request.width, request.height);
  const double line_width = res.x > 80 ? res.x - 80.0 : 1.0;
  const std::int64_t box_border =
      RoundHalfAway<std::int64_t>(std::max<std::uint32_t>(caption.outline_size, 1) * 2.5);
  LineBreaker breaker;
  ShapeCache shapes;
  std::optional<FallbackFaces> fallbacks;
  if (metrics != nullptr) fallbacks.emplace(metrics->font_size, metrics);
  const WidthMeasure measure{metrics, static_cast<double>(caption.size), &breaker,
                             fallbacks ? &*fallbacks : nullptr, &shapes};
  const std::string font = StyleFontName(caption.font);
  const Colours colours{ass_colour(caption.color), ass_colour(caption.outline_color),
                        ass_colour(caption.highlight_color), ass_colour(caption.highlight_bg_color)};
  const CaptionAnchor anchor = caption_anchor(caption.position);
  const std::string animation = caption_animation(caption.animation);
  const bool karaoke = animation == "karaoke";

  const Captions captions =
      GroupCaptions(timeline_words(request.scenes), caption.words_per_caption);
  const std::vector<CaptionGroup>& groups = captions.groups;
  // The face Han takes is one choice for the whole job, so that a caption
  // of Han alone in a Japanese video keeps the Japanese forms of its
  // neighbours; so is the Arabic face.
  const JobScripts scripts = ReadJobScripts(groups);
  const bool name_han = metrics != nullptr && !scripts.han_face.empty();
  bool name_faces = name_han;
  if (metrics != nullptr && metrics->face && !scripts.arabic.empty() &&
      !JoinsArabic(*metrics->face, scripts.arabic)) {
    name_faces = fallbacks->NameFace(USCRIPT_ARABIC, std::string(kArabicFace)) || name_faces;
  }
  for (const CaptionGroup& group : groups) {
    for (std::size_t g = 0; metrics != nullptr && !name_faces && g < group.size(); ++g) {
      const std::string_view word = group[g].word;
      for (std::size_t i = 0; !name_faces && i < word.size();) {
        const char32_t c = NextChar(word, i);
        if (CaptionFontHas(*metrics, c) || TakesNoRoom(c)) continue;
        const ShapingFace* face = fallbacks->FaceFor(c);
        name_faces = face != nullptr && FaceScale(*face) != 1;
      }
    }
  }
  const RunFaces run_faces{metrics, fallbacks ? &*fallbacks : nullptr,
                           name_han ? scripts.han_face : std::string_view(), font, caption.size};

  // The captions, each cut into pieces no taller than a third of the
  // picture, popped lines counted at their popped height.
  const bool pop = animation == "pop";
  const double tallest =
      res.y / 3.0 - 2.0 * static_cast<double>(caption.outline_size) - 1.0;  // border and shadow
  std::vector<CaptionPiece> pieces;
  for (std::size_t c = 0; c < groups.size(); ++c) {
    if (cancel.IsCancelled()) return Fail("cancelled");
    // The words that draw something.
    CaptionGroup group;
    std::vector<std::string> escaped;
    for (const WordTiming& w : groups[c]) {
      std::string text = escape_ass_text(DrawableWord(measure, TrimWhiteSpace(w.word)));
      if (text.empty()) continue;
      group.push_back(w);
      escaped.push_back(std::move(text));
    }
    CaptionWords words;
    words.text.assign(escaped.begin(), escaped.end());
    words.spaces = SpacesBefore(words.text);
    words.pop = pop;
    const double line_height =
        std::fmax(CaptionLineHeight(measure, JoinWithSpaces(escaped, words.spaces, 0, escaped.size())), 1) *
        (pop ? 1.25 : 1);
    const double lines = tallest / line_height;
    const std::vector<TextPlace> places = CutCaptionForHeight(
        words, measure, line_width, lines >= 1 ? static_cast<std::size_t>(lines) : 1);
    for (std::size_t p = 0; p < places.size(); ++p) {
      const TextPlace from = places[p];
      const TextPlace to = p + 1 < places.size() ? places[p + 1] : TextPlace{group.size(), 0};
      CaptionPiece piece{{}, {}, p + 1 < places.size(), captions.reads_rtl[c]};
      // The words from `from` to `to`; a word cut for its height gives each
      // piece its part, with its share of the word's time by width.
      for (std::size_t w = from.word; w < group.size() && (w < to.word || (w == to.word && to.offset > 0)); ++w) {
        const std::string& text = escaped[w];
        const std::size_t begin = w == from.word ? from.offset : 0;
        const std::size_t end = w == to.word ? to.offset : text.size();
        if (begin >= end) continue;
        WordTiming part = group[w];
        if (begin > 0 || end < text.size()) {
          const double span = group[w].end_ms > group[w].start_ms
                                  ? static_cast<double>(group[w].end_ms - group[w].start_ms)
                                  : 0;
          part.start_ms = group[w].start_ms +
                          RoundHalfAway<std::uint64_t>(span * WidthShare(measure, text, begin));
          part.end_ms = group[w].start_ms +
                        RoundHalfAway<std::uint64_t>(span * WidthShare(measure, text, end));
          part.word = text.substr(begin, end - begin);
        }
        piece.words.push_back(std::move(part));
        piece.escaped.push_back(text.substr(begin, end - begin));
      }
      if (!piece.words.empty()) pieces.push_back(std::move(piece));
    }
  }
  // Whether a caption is set right to left, and whether that is because its
  // text reads so (then its lines are led by right-to-left marks).
  const auto set_rtl = [&](const CaptionPiece& piece) {
    return caption_set_rtl(caption.direction, piece.reads_rtl);
  };
  // The renderer orders right-to-left text within each stretch between two
  // tags only, unless the style's Encoding is -1: then over each whole line,
  // in the direction of its first letter of a strong direction. A job with a
  // caption that reads right to left has its lines laid out whole so, each
  // led by the mark of its direction; any other keeps today's script.
  const bool whole_lines = std::ranges::any_of(
      pieces, [&](const CaptionPiece& piece) { return piece.reads_rtl && set_rtl(piece); });

  // The earliest start of any later piece, for each piece.
  std::vector<std::optional<double>> next_start(pieces.size());
  for (std::size_t g = pieces.size(); g-- > 1;) {
    const double start = pieces[g].words.front().start_ms / 1000.0;
    next_start[g - 1] = next_start[g] ? std::fmin(*next_start[g], start) : start;
  }

  std::vector<Event> events;
  for (std::size_t g = 0; g < pieces.size(); ++g) {
    if (cancel.IsCancelled()) return Fail("cancelled");
    const CaptionGroup& group = pieces[g].words;
    const double s = group.front().start_ms / 1000.0;
    // A piece of a caption stays until the next piece takes its place.
    double e = pieces[g].until_next && next_start[g]
                   ? *next_start[g]
                   : std::fmax(group.back().end_ms / 1000.0, s + 0.1);
    if (next_start[g]) e = std::fmin(e, *next_start[g]);
    if (s >= e) {
      e = s + 0.01;
      if (next_start[g] && s + 0.01 > *next_start[g]) continue;
    }

    std::vector<std::string> escaped = std::move(pieces[g].escaped);
    const std::string joined = JoinAsWritten(escaped, 0, escaped.size());
    const bool rtl = set_rtl(pieces[g]);
    const bool rtl_lines = rtl && pieces[g].reads_rtl;

    const auto add_event = [&](double start, double end, std::string text) {
      // Chinese in a caption font without Han (the renderer's fallback would
      // draw it with Japanese forms), Arabic in a face that joins its
      // letters, and tall faces drawn larger.
      if (name_faces) text = NameRunFaces(text, run_faces);
      events.push_back({start, end, std::move(text)});
    };

    const bool one_event =
        animation == "none" && (group.size() == 1 || !caption.highlight_current_word);
    if (one_event && rtl && !rtl_lines && std::ranges::none_of(escaped, [&](const std::string& word) {
          return CaptionTextWidth(measure, word) > line_width;
        })) {
      // Text set right to left by a direction setting alone is left to the
      // renderer unless a word is too wide for a line.
      add_event(s, e, fmt::format("{}{}", whole_lines ? kLeftToRightMark : "", joined));
      continue;
    }
    // One layout serves every event of the caption, so its lines stay put
    // while the highlight moves (and while a word pops).
    CaptionPlan plan = PlanCaption(escaped, rtl, pop, measure, line_width);
    plan.direction = rtl_lines     ? LineDirection::kRightToLeft
                     : whole_lines ? LineDirection::kLeftToRight
                                   : LineDirection::kAsWritten;
    plan.border = caption.outline_size;
    if (karaoke) {
      add_event(s, e, DrawKaraokeCaption(plan, escaped, KaraokeFills(group, s), measure));
      continue;
    }
    if (one_event) {
      // Left-to-right text is laid out only where the renderer could not
      // break it (the plan then leaves it joined).
      add_event(s, e, DrawCaption(plan, escaped, escaped));
      continue;
    }
    for (std::size_t c = 0; c < group.size(); ++c) {
      if (cancel.IsCancelled()) return Fail("cancelled");
      const double t0 = std::clamp(group[c].start_ms / 1000.0, s, e);
      double t1 = c + 1 < group.size() ? std::clamp(group[c + 1].start_ms / 1000.0, t0, e) : e;
      if (t1 <= t0) t1 = t0 + 0.01;
      const std::uint64_t d =
          std::max<std::uint64_t>(RoundHalfAway<std::uint64_t>((t1 - t0) * 1000), 1);
      std::vector<std::string> decorated;
      for (std::size_t j = 0; j < group.size(); ++j) {
        std::string text = escaped[j];
        if (j > c && animation == "ghost") {
          text = "{\\alpha&H80&}" + text + "{\\alpha&H00&}";
        } else if (j == c) {
          if (caption.highlight_current_word) {
            text = caption.highlight_style == "background"
                       ? fmt::format("{{\\1c{}}}{{\\3c{}}}{{\\bord{}}}{}{{\\bord{}}}{{\\3c{}}}"
                                     "{{\\1c{}}}",
                                     colours.highlight, colours.box, box_border, text,
                                     caption.outline_size, colours.outline, colours.base)
                       : fmt::format("{{\\1c{}}}{}{{\\1c{}}}", colours.highlight, text,
                                     colours.base);
          }
          if (pop) text = pop_tag(text, d);
        }
        decorated.push_back(std::move(text));
      }
      std::string text = DrawCaption(plan, decorated, escaped);
      if (animation == "slide_up") {
        text = slide_up_tag(res.x, res.y, anchor.alignment, anchor.margin_v, d) + text;
      }
      add_event(t0, t1, std::move(text));
    }
  }
  std::string out;
  out += "[Script Info]\nScriptType: v4.00+\n";
  out += fmt::format("PlayResX: {}\nPlayResY: {}\n", res.x, res.y);
  out += "WrapStyle: 0\nScaledBorderAndShadow: yes\nYCbCr Matrix: TV.709\n\n";
  out += "[V4+ Styles]\n";
  out += "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
         "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, "
         "BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n";
  out += fmt::format(
      "Style: Default,{},{},{},{},{},&H64000000,1,0,0,0,100,100,0,0,1,{},1,{},40,40,{},{}\n\n",
      font, caption.size, karaoke ? colours.highlight : colours.base,
      karaoke ? colours.base : "&H000000FF", colours.outline, caption.outline_size,
      anchor.alignment, anchor.margin_v, whole_lines ? -1 : 1);
  out += "[Events]\n";
  out += "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

  for (const Event& event : events) {
    if (cancel.IsCancelled()) return Fail("cancelled");
    out += fmt::format("Dialogue: 0,{},{},Default,,0,0,0,,{}\n", ass_clock(event.start),
                       ass_clock(event.end), event.text);
  }
  return out;
}

std::string build_captions_ass(const RenderRequest& request, const CaptionFontMetrics* metrics) {
  return *build_captions_ass(request, metrics, CancelToken::Never());
}

Result<std::filesystem::path> write_captions_ass(const AppContext& app, const RenderRequest& request,
                                                 const std::filesystem::path& caption_font,
                                                 const CancelToken& cancel) {
  // The face libass will draw the captions with; the caption font's file
  // when it cannot be told.
  std::optional<CaptionFontMetrics> metrics;
  if (const auto fonts = fonts_dir(app.resource_dir)) {
    if (const auto face = find_caption_face(*fonts, StyleFontName(request.caption.font))) {
      metrics = build_caption_font_metrics(face->path, request.caption.size, face->index);
    }
  }
  if (!metrics && !caption_font.empty()) {
    metrics = build_caption_font_metrics(caption_font, request.caption.size);
  }
  const std::filesystem::path path = TRY(app.folders->scratch_path("captions.ass"));
  Result<std::string> script = build_captions_ass(request, metrics ? &*metrics : nullptr, cancel);
  if (!script || cancel.IsCancelled()) {
    // A render cancelled while its captions were written leaves none behind.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    if (!script) return std::unexpected(script.error());
    return Fail("cancelled");
  }
  if (auto written = write_file_bytes(path, *script); !written) {
    return Fail(fmt::format("failed to write ass: {}", written.error().message));
  }
  return path;
}

std::string ass_filter_arg(const AppContext& app, const std::filesystem::path& script) {
  const std::string file = escape_filter_path(PathText(script));
  if (const auto fonts = fonts_dir(app.resource_dir)) {
    return fmt::format("ass='{}':fontsdir='{}'", file, escape_filter_path(PathText(*fonts)));
  }
  return fmt::format("ass='{}'", file);
}

std::optional<std::string> join_filter_texts(const std::optional<std::string>& first,
                                             const std::optional<std::string>& second) {
  if (first && second) return *first + "," + *second;
  if (first) return first;
  return second;
}

}  // namespace rb
