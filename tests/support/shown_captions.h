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

// A piece of a laid-out right-to-left line as the caption writer writes it:
// between two left-to-right marks, so that the renderer turns its letters
// only, never the order of the pieces.
inline std::string Apart(const std::string& piece) { return "\u200E" + piece + "\u200E"; }

// What a caption shows: its text without override tags and direction marks,
// a laid-out right-to-left line's pieces (written in the order they are
// seen, left to right) put back in the order they are read.
inline std::string Shown(std::string_view caption) {
  constexpr std::string_view kLtr = "\u200E", kRtl = "\u200F";
  std::string out;
  std::vector<std::string> pieces;   // of a right-to-left line, as seen
  std::vector<std::string> between;  // what parts each piece from the next
  bool inside = false;
  const auto end_line = [&] {
    for (std::size_t p = pieces.size(); p-- > 0;) {
      out += pieces[p];
      if (p > 0) out += between[p - 1];
    }
    pieces.clear();
    between.clear();
  };
  for (std::size_t i = 0; i < caption.size(); ++i) {
    const std::string_view rest = caption.substr(i);
    if (caption[i] == '{') {
      i = caption.find('}', i);
    } else if (rest.starts_with(kRtl)) {
      i += kRtl.size() - 1;
    } else if (rest.starts_with(kLtr)) {
      i += kLtr.size() - 1;
      if (!inside) {
        if (!pieces.empty() && between.size() < pieces.size()) between.emplace_back();
        pieces.emplace_back();
      }
      inside = !inside;
    } else if (rest.starts_with("\\N") && !pieces.empty()) {
      end_line();
      out += "\\N";
      ++i;
    } else if (inside) {
      pieces.back() += caption[i];
    } else if (!pieces.empty()) {
      if (between.size() < pieces.size()) between.emplace_back();
      between.back() += caption[i];
    } else {
      out += caption[i];
    }
  }
  end_line();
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
