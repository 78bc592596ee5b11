// reelbinder-bench-captions [FONT FILE] [MINUTES]
//
// Writes the caption script of a narrated job (10 minutes by default, scenes
// of 5 s) in memory, with the caption font's advances (DejaVu Sans from the
// program's fonts folder by default), once for English words and once for
// Chinese ones (a word a character, as the speech companion cuts them), at
// 720 x 1280 in the settings a user picks most: a caption per sentence, three
// words with the spoken word highlighted, karaoke (three words, and a
// sentence) and pop. Prints the best of
// five wall times of each in milliseconds, the metrics' own time apart.
//
// reelbinder-bench-captions --long [FONT FILE]
//
// Writes the scripts of two jobs of one very long sentence and prints the CPU
// seconds of each: 40,000 Japanese clause-long words (as the offline voice
// times Japanese) at 720 x 1280, size 56, a caption per sentence; and 10,000
// Chinese words at 1920 x 1080, size 16, with the spoken word highlighted;
// then how long after a cancel sent 0.5 s into the Chinese job the writer
// answers.
// Run by hand; never by ctest.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <thread>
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

double CpuSecondsSince(std::clock_t start) {
  return static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
}

// One scene holding one sentence of `count` words, 200 ms each.
rb::RenderRequest LongSentence(const std::vector<std::string>& vocabulary, std::size_t count,
                               const std::string& mark) {
  rb::RenderRequest job = Job(0, vocabulary, 1, 1, mark);
  rb::RenderScene scene;
  for (std::size_t n = 0; n < count; ++n) {
    std::string text = vocabulary[n % vocabulary.size()];
    if (n + 1 == count) text += mark;
    scene.words.push_back({text, n * 200, n * 200 + 180});
  }
  scene.duration_ms = count * 200 + 500;
  job.scenes = {std::move(scene)};
  return job;
}

int RunLong(const fs::path& font) {
  // Clause-long words, as the offline voice times Japanese.
  rb::RenderRequest japanese = LongSentence(
      {"昨日の夕方、", "私たちは", "駅の近くにある", "小さな喫茶店で", "久しぶりに会った", "古い友人と",
       "長い時間話しながら、", "窓の外では", "冷たい雨が", "静かに降り続いていて、", "毎年多くの観光客が",
       "全国各地から訪れる", "賑やかな雰囲気を", "楽しんでいて、"},
      40000, "。");
  rb::RenderRequest chinese = LongSentence(
      {"二", "零", "二", "三", "年", "的", "夏", "天", "我", "们", "去", "海", "边"}, 10000, "。");
  chinese.width = 1920;
  chinese.height = 1080;
  chinese.caption.size = 16;
  chinese.caption.highlight_current_word = true;
  for (const auto& [name, job] : {std::pair<const char*, rb::RenderRequest*>{
                                      "japanese, 40,000 words in one sentence", &japanese},
                                  {"chinese, 10,000 words in one sentence, size 16, highlight",
                                   &chinese}}) {
    const std::clock_t start = std::clock();
    const auto metrics = rb::build_caption_font_metrics(font, job->caption.size);
    const std::size_t bytes = rb::build_captions_ass(*job, metrics ? &*metrics : nullptr).size();
    std::printf("%s: %.2f CPU s (%zu bytes)\n", name, CpuSecondsSince(start), bytes);
  }
  // A cancel 0.5 s into the Chinese job: how long the writer takes to answer.
  const auto metrics = rb::build_caption_font_metrics(font, chinese.caption.size);
  const rb::CancelToken token;
  Clock::time_point cancelled;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cancelled = Clock::now();
    token.Cancel();
  });
  const auto answer = rb::build_captions_ass(chinese, metrics ? &*metrics : nullptr, token);
  const Clock::time_point answered = Clock::now();
  canceller.join();
  std::printf("a cancel 0.5 s into the chinese job: %s %.3f s after it\n",
              answer ? "written" : answer.error().message.c_str(),
              std::chrono::duration<double>(answered - cancelled).count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path default_font = fs::path(RB_RUNTIME_DIR) / "fonts" / "DejaVuSans.ttf";
  if (argc > 1 && std::string_view(argv[1]) == "--long") {
    return RunLong(argc > 2 ? fs::path(argv[2]) : default_font);
  }
  const fs::path font = argc > 1 ? fs::path(argv[1]) : default_font;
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
                                   Setting{"karaoke", 3, true, "karaoke"},
                                   Setting{"karaoke, a sentence", 0, true, "karaoke"},
                                   Setting{"pop", 3, true, "pop"}}) {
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
