// reelbinder-bench-captions [FONT FILE] [MINUTES]
//
// Writes the caption script of a narrated job (10 minutes by default, scenes
// of 5 s) in memory, with the caption font's advances (DejaVu Sans from the
// program's fonts folder by default), once for English words and once for
// Chinese ones (a word a character, as the speech companion cuts them), at
// 720 x 1280 in the settings a user picks most: a caption per sentence, three
// words with the spoken word highlighted, and karaoke. Prints the best of
// five wall times of each in milliseconds, the metrics' own time apart. Run
// by hand; never by ctest.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "render/caption_style.h"
#include "render/captions_ass.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Scenes of 5 s holding `per_scene` words laid end to end, a sentence mark
// every `sentence` words.
rb::RenderRequest Job(int minutes, const std::vector<std::string>& vocabulary, int per_scene,
                      int sentence, const std::string& mark) {
  rb::RenderRequest job;
  job.width = 720;
  job.height = 1280;
  const int scenes = minutes * 60 / 5;
  const std::uint64_t each = 5000 / static_cast<std::uint64_t>(per_scene);
  std::size_t n = 0;
  for (int s = 0; s < scenes; ++s) {
    rb::RenderScene scene;
    scene.duration_ms = 5000;
    for (int w = 0; w < per_scene; ++w, ++n) {
      std::string text = vocabulary[n % vocabulary.size()];
      if ((n + 1) % static_cast<std::size_t>(sentence) == 0) text += mark;
      scene.words.push_back({text, w * each, (w + 1) * each});
    }
    job.scenes.push_back(std::move(scene));
  }
  job.caption.enabled = true;
  job.caption.font = "DejaVu Sans";
  job.caption.size = 56;
  job.caption.color = "#FFFFFF";
  job.caption.highlight_color = "#FFCC00";
  job.caption.outline_color = "#000000";
  job.caption.outline_size = 3;
  return job;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path font = argc > 1 ? fs::path(argv[1])
                                 : fs::path(RB_RUNTIME_DIR) / "fonts" / "DejaVuSans.ttf";
  const int minutes = argc > 2 ? std::stoi(argv[2]) : 10;

  Clock::time_point start = Clock::now();
  const auto metrics = rb::build_caption_font_metrics(font, 56);
  if (!metrics) {
    std::fprintf(stderr, "cannot read %s\n", font.c_str());
    return 1;
  }
  std::printf("metrics: %.1f ms\n", MsSince(start));
  // What every caption file with a character the font lacks pays once:
  // fontconfig's list of faces and the fallback face opened.
  start = Clock::now();
  rb::FallbackFaces fallbacks(56);
  fallbacks.Glyph(U'\u4E8C');
  std::printf("first fallback glyph: %.1f ms\n", MsSince(start));
  start = Clock::now();
  rb::FallbackFaces again(56);
  again.Glyph(U'\u4E8C');
  std::printf("fallback glyph, faces listed before: %.1f ms\n", MsSince(start));

  struct Language {
    const char* name;
    rb::RenderRequest job;
  };
  const std::vector<Language> languages = {
      {"english", Job(minutes, {"the", "river", "wakes", "slowly", "under", "a", "grey", "sky"}, 12,
                      14, ".")},
      {"chinese",
       Job(minutes, {"二", "零", "二", "三", "年", "的", "夏", "天", "我", "们", "去", "海", "边"},
           20, 45, "。")},
  };
  struct Setting {
    const char* name;
    std::uint32_t per_caption;
    bool highlight;
    const char* animation;
  };
  for (const Language& language : languages) {
    for (const Setting& setting : {Setting{"sentence", 0, false, "none"},
                                   Setting{"three words, highlight", 3, true, "none"},
                                   Setting{"karaoke", 3, true, "karaoke"}}) {
      rb::RenderRequest job = language.job;
      job.caption.words_per_caption = setting.per_caption;
      job.caption.highlight_current_word = setting.highlight;
      job.caption.animation = setting.animation;
      double best = 1e300;
      std::size_t bytes = 0;
      for (int run = 0; run < 5; ++run) {
        start = Clock::now();
        bytes = rb::build_captions_ass(job, &*metrics).size();
        best = std::min(best, MsSince(start));
      }
      std::printf("%s, %s: %.1f ms (%zu bytes)\n", language.name, setting.name, best, bytes);
    }
  }
  return 0;
}
