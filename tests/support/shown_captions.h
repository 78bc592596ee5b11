// What the captions and subtitles of narrated words show, for the tests that
// read them as a viewer would.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "render/captions_ass.h"
#include "render_model/render_request.h"

namespace rb::testing {

// The text of every event of a caption script, in order.
inline std::vector<std::string> CaptionTexts(const std::string& ass) {
  std::vector<std::string> captions;
  std::istringstream script(ass);
  for (std::string line; std::getline(script, line);) {
    if (!line.starts_with("Dialogue: ")) continue;
    std::size_t text = 0;
    for (int comma = 0; comma < 9; ++comma) text = line.find(',', text) + 1;
    captions.push_back(line.substr(text));
  }
  return captions;
}

// The text of every cue of an SRT file, in order.
inline std::vector<std::string> CueTexts(const std::string& file) {
  std::vector<std::string> cue_texts;
  for (std::size_t at = 0; at < file.size();) {
    const std::size_t text = file.find("\r\n", file.find("\r\n", at) + 2) + 2;
    const std::size_t end = file.find("\r\n\r\n", text);
    cue_texts.push_back(file.substr(text, end - text));
    at = end + 4;
  }
  return cue_texts;
}

// Whether the text after a block of tags is drawn at no width (the room a
// popping caption keeps on each line, which shows nothing), given whether
// the text before it was: "\\fscx0" starts such text, any other "\\fscx"
// ends it.
inline bool DrawnAtNoWidth(std::string_view tags, bool before) {
  for (std::size_t at = tags.find("\\fscx"); at != std::string_view::npos;
       at = tags.find("\\fscx", at + 1)) {
    const std::string_view value = tags.substr(at + 5);
    before = value.starts_with('0') && (value.size() == 1 || value[1] < '0' || value[1] > '9');
  }
  return before;
}

// What a caption shows, in the order it is read: its text without override
// tags, direction marks and what is drawn at no width.
inline std::string Shown(std::string_view caption) {
  constexpr std::string_view kLtr = "\u200E", kRtl = "\u200F";
  std::string out;
  bool hidden = false;
  for (std::size_t i = 0; i < caption.size(); ++i) {
    const std::string_view rest = caption.substr(i);
    if (caption[i] == '{') {
      const std::size_t close = caption.find('}', i);
      hidden = DrawnAtNoWidth(caption.substr(i, close - i), hidden);
      i = close;
    } else if (rest.starts_with(kRtl) || rest.starts_with(kLtr)) {
      i += kRtl.size() - 1;
    } else if (rest.starts_with("\\N")) {
      out += "\\N";
      ++i;
    } else if (!hidden) {
      out += caption[i];
    }
  }
  return out;
}

// A 1920x1080 job of one scene of these words with captions of size 64,
// `words_per_caption` words each (0: a caption per sentence).
inline RenderRequest CaptionedScene(const std::vector<WordTiming>& words, std::uint64_t duration_ms,
                                    std::uint32_t words_per_caption) {
  RenderRequest job;
  job.width = 1920;
  job.height = 1080;
  RenderScene scene;
  scene.visual_kind = "image";
  scene.duration_ms = duration_ms;
  scene.words = words;
  job.scenes = {scene};
  job.caption.enabled = true;
  job.caption.size = 64;
  job.caption.words_per_caption = words_per_caption;
  return job;
}

}  // namespace rb::testing
