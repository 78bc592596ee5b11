// reelbinder-bench-alignment [--set NAME=VALUE]... [--english WORDS...] [CHARACTERS...]
// reelbinder-bench-alignment [--set NAME=VALUE]... --poor [SEEDS...] [--words N] [--quiet]
// reelbinder-bench-alignment [--set NAME=VALUE]... --ad-lib [--quiet]
//
// Times the word alignment of a Chinese narration (12,000 and 200,000
// characters by default, a sentence every 12 to 30) against a transcript of
// one entry a character, 200 ms apart, that mostly agrees: 2% of the
// characters misheard, 1.5% left out and 1.5% added; and of English
// narrations (1,000 and 20,000 words by default, 300 ms a word and 100 ms
// between) against one entry a word with 1% of the words misheard as
// another word of the text, 1% left out and 1% followed by an "uh". Prints
// the seconds of each step alone (cutting the narration into words, the
// keys of the transcript's entries, the character match) and of the whole
// alignment (snap_words); for Chinese, how far the words' starts lie from
// the time their first character was heard (words whose first character was
// heard right); for English, how far each word lies from when it was said.
// `--set` aligns with one of the hearing model's numbers changed (its member
// name, "most_cost" or "finder.music_share"; `--help` lists them), so that a
// sweep of its values shows what it buys. `--ad-lib` aligns 96 closing
// sentences said after a stretch off the script, in four recordings, and
// counts those with a word more than a second off. Run by hand; never by
// ctest.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <optional>
#include <string>
#include <vector>

#include "core/text.h"
#include "narration/character_match.h"
#include "narration/hearing_model.h"
#include "narration/word_alignment.h"
#include "support/spoken_narration.h"

namespace {

using Clock = std::chrono::steady_clock;

std::size_t CharCount(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) rb::NextChar(text, i);
  return count;
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Common Chinese words, written as a narration would use them.
const std::vector<std::string> kVocabulary = {
    "我们", "今天", "城市", "发展",       "经济",     "因为",     "所以",   "但是",   "非常",
    "可以", "这个", "那个", "时间",       "地方",     "朋友",     "学校",   "老师",   "学生",
    "工作", "生活", "问题", "方法",       "世界",     "中国",     "北京",   "上海",   "高铁",
    "飞机", "火车", "汽车", "公园",       "咖啡",     "天气",     "早上",   "晚上",   "下午",
    "吃饭", "喝茶", "看书", "写字",       "唱歌",     "跳舞",     "旅行",   "休息",   "开始",
    "结束", "觉得", "知道", "希望",       "喜欢",     "认为",     "需要",   "应该",   "已经",
    "还是", "或者", "一起", "每天",       "有时",     "现在",     "以前",   "以后",   "科技",
    "手机", "电脑", "网络", "视频",       "音乐",     "电影",     "故事",   "历史",   "文化",
    "的",   "了",   "在",   "是",         "有",       "和",       "也",     "都",     "很",
    "去",   "来",   "说",   "看",         "想",       "做",       "走",     "人",     "山",
    "水",   "花",   "树",   "风",         "雨",       "雪",       "家",     "国",     "年",
    "月",   "日",   "大",   "小",         "多",       "少",       "新",     "老",     "好",
    "快",   "慢",   "高",   "低",         "长",       "短",       "红",     "绿",     "蓝",
    "白",   "黑",   "美",   "二〇二三年", "三个星期", "一千多人", "五公里", "十分钟", "第一次",
    "最后", "终于", "突然", "慢慢",       "安静",     "热闹",     "重要",   "简单",   "复杂",
    "方便", "舒服", "漂亮", "干净",       "危险",     "安全",     "健康",
};

struct Case {
  std::string narration;
  std::vector<rb::WordTiming> transcript;
  // For each narration character (of the words' keys), when it was heard,
  // or none when it was misheard or left out.
  std::vector<std::int64_t> heard_at;
};

Case MakeCase(std::size_t characters, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> word(0, kVocabulary.size() - 1);
  std::uniform_int_distribution<int> sentence(12, 30);
  std::uniform_real_distribution<double> chance(0, 1);
  Case made;
  std::size_t count = 0;
  int until_stop = sentence(random);
  while (count < characters) {
    const std::string& w = kVocabulary[word(random)];
    made.narration += w;
    count += CharCount(w);
    until_stop -= static_cast<int>(CharCount(w));
    if (until_stop <= 0) {
      made.narration += chance(random) < 0.3 ? "，" : "。";
      until_stop = sentence(random);
    }
  }
  made.narration += "。";
  std::uint64_t at = 0;
  const auto hear = [&](std::string text) {
    made.transcript.push_back({std::move(text), at, at + 160});
    at += 200;
  };
  for (const rb::NarrationWord& w : rb::narration_words(made.narration)) {
    for (std::size_t i = 0; i < w.key.size();) {
      const std::size_t start = i;
      rb::NextChar(w.key, i);
      const std::string c = w.key.substr(start, i - start);
      const double roll = chance(random);
      if (roll < 0.02) {  // misheard
        const std::string& other = kVocabulary[word(random)];
        std::size_t j = 0;
        rb::NextChar(other, j);
        made.heard_at.push_back(-1);
        hear(other.substr(0, j));
      } else if (roll < 0.035) {  // left out
        made.heard_at.push_back(-1);
      } else if (roll < 0.05) {  // added before it
        hear("的");
        made.heard_at.push_back(static_cast<std::int64_t>(at));
        hear(c);
      } else {
        made.heard_at.push_back(static_cast<std::int64_t>(at));
        hear(c);
      }
    }
  }
  return made;
}

// How far the words' starts lie from when their first character was heard.
void PrintErrors(const char* name, const Case& input, const std::vector<rb::NarrationWord>& words,
                 const std::vector<rb::WordTiming>& timed, double seconds) {
  std::size_t c = 0;
  std::vector<double> errors;
  for (std::size_t w = 0; w < words.size(); ++w) {
    if (words[w].key.empty()) continue;
    const std::int64_t heard = input.heard_at[c];
    c += CharCount(words[w].key);
    if (heard < 0) continue;
    errors.push_back(
        std::fabs(static_cast<double>(timed[w].start_ms) - static_cast<double>(heard)));
  }
  std::sort(errors.begin(), errors.end());
  const auto within =
      std::count_if(errors.begin(), errors.end(), [](double e) { return e <= 200; });
  std::printf("  %-18s %8.3f s   words within one entry: %5.1f%%   median %.0f ms, worst %.0f ms\n",
              name, seconds,
              100.0 * static_cast<double>(within) / static_cast<double>(errors.size()),
              errors[errors.size() / 2], errors.back());
}

// The character match alone, on the texts snap_words matches.
void TimeMatch(const std::vector<rb::NarrationWord>& words,
               const std::vector<rb::WordTiming>& transcript) {
  auto start = Clock::now();
  std::u32string said;
  std::vector<std::size_t> word_of;
  for (std::size_t w = 0; w < words.size(); ++w) {
    for (std::size_t i = 0; i < words[w].key.size();) {
      said += rb::NextChar(words[w].key, i);
      word_of.push_back(w);
    }
  }
  std::u32string heard;
  std::vector<std::size_t> entry_of;
  for (std::size_t e = 0; e < transcript.size(); ++e) {
    const std::string key = rb::word_key(transcript[e].word);
    for (std::size_t i = 0; i < key.size();) {
      heard += rb::NextChar(key, i);
      entry_of.push_back(e);
    }
  }
  std::printf("  %-18s %8.3f s\n", "transcript keys", SecondsSince(start));

  start = Clock::now();
  const std::vector<std::size_t> match = rb::MatchInOrder(said, heard, word_of, entry_of);
  std::size_t alike = 0;
  for (std::size_t c = 0; c < said.size(); ++c)
    alike += match[c] != rb::kUnmatched && said[c] == heard[match[c]];
  std::printf("  %-18s %8.3f s   (%zu of %zu characters alike)\n", "character match",
              SecondsSince(start), alike, said.size());
}

void Run(std::size_t characters, const rb::HearingModel& model) {
  const Case input = MakeCase(characters, 7);
  std::printf("%zu characters, %zu transcript entries\n", characters, input.transcript.size());

  auto start = Clock::now();
  const std::vector<rb::NarrationWord> words = rb::narration_words(input.narration);
  std::printf("  %-18s %8.3f s   (%zu words)\n", "cut into words", SecondsSince(start),
              words.size());
  TimeMatch(words, input.transcript);
  start = Clock::now();
  const std::vector<rb::WordTiming> aligned = rb::snap_words(words, input.transcript, {}, model);
  PrintErrors("snap_words", input, words, aligned, SecondsSince(start));
  // The same with the recording's voice told (it sounds throughout), so
  // that the hearings are held to its pace.
  const rb::Voice voice{input.transcript.back().end_ms + 1000, {}};
  start = Clock::now();
  const std::vector<rb::WordTiming> paced = rb::snap_words(words, input.transcript, voice, model);
  PrintErrors("with the voice", input, words, paced, SecondsSince(start));
}

void RunEnglish(std::size_t count, const rb::HearingModel& model) {
  const rb::testing::SpokenNarration spoken =
      rb::testing::SpeakEnglish(count, 7, {0.01, 0.01, 0.01});
  std::printf("English, %zu words, %zu transcript entries\n", count, spoken.transcript.size());
  auto start = Clock::now();
  const std::vector<rb::NarrationWord> words = rb::narration_words(spoken.narration);
  std::printf("  %-18s %8.3f s\n", "cut into words", SecondsSince(start));
  TimeMatch(words, spoken.transcript);
  start = Clock::now();
  const std::vector<rb::WordTiming> aligned = rb::snap_words(words, spoken.transcript, {}, model);
  const double seconds = SecondsSince(start);
  std::vector<std::uint64_t> distances = rb::testing::DistancesFromSaid(spoken.said, aligned);
  std::sort(distances.begin(), distances.end());
  const auto within =
      std::count_if(distances.begin(), distances.end(), [](std::uint64_t d) { return d <= 400; });
  std::printf("  %-18s %8.3f s   words within 400 ms: %5.1f%%   median %llu ms, worst %llu ms\n",
              "snap_words", seconds,
              100.0 * static_cast<double>(within) / static_cast<double>(distances.size()),
              static_cast<unsigned long long>(distances[distances.size() / 2]),
              static_cast<unsigned long long>(distances.back()));

  // Said aloud, with the recording's voice told: the transcripts a service
  // answers when it hears well (3% wrong) and badly (one word in five).
  const rb::testing::VoicedNarration v = rb::testing::SayAloud(count, 7);
  const rb::Voice voice{v.length_ms, rb::testing::SilencesOf(v, 250)};
  const std::vector<rb::NarrationWord> said = rb::narration_words(v.narration);
  // The same voice read as pausing every 0.75 s besides (a beat under it, or
  // a noisy room): each pause may be a breath or any sentence's end, the
  // most choices the pauses can offer the fill.
  rb::Voice pausing = voice;
  for (std::uint64_t at = 500; at + 250 < v.length_ms; at += 750)
    pausing.silences.push_back({at, at + 250});
  const auto time_it = [&](const rb::testing::HeardBadly& c, const rb::Voice& told,
                           const char* how) {
    start = Clock::now();
    const std::vector<rb::WordTiming> got = rb::snap_words(said, c.transcript, told, model);
    const double took = SecondsSince(start);
    const rb::testing::Closeness close = rb::testing::Judge(v.said, got);
    const rb::testing::Closeness even = rb::testing::Judge(v.said, c.even);
    std::printf(
        "  %-18s %8.3f s   words within 400 ms: %5.1f%%   median start %llu ms, an even spread's %llu "
        "(%s, said aloud%s)\n",
        "with the voice", took, 100 * close.within_400,
        static_cast<unsigned long long>(close.median_start),
        static_cast<unsigned long long>(even.median_start), c.name.c_str(), how);
  };
  const std::vector<rb::testing::HeardBadly> heard = rb::testing::HearBadly(v, 7);
  for (const rb::testing::HeardBadly& c : heard) {
    if (c.hearing == rb::testing::Hearing::kThreePercentWrong ||
        c.hearing == rb::testing::Hearing::kOneInFive ||
        c.hearing == rb::testing::Hearing::kNothingRight) {
      time_it(c, voice, "");
    }
  }
  for (const rb::testing::HeardBadly& c : heard) {
    if (c.hearing == rb::testing::Hearing::kNothingRight)
      time_it(c, pausing, ", a pause every 0.75 s");
  }
}

// The transcripts a service answers when it hears badly
// (rb::testing::HearBadly) for narrations said aloud, each against an even
// spread of the narration over the voice: the median and 95th-percentile
// distance of the starts, the words within 400 ms and those shorter than
// 80 ms, and what the case misses of its goal (rb::testing::Misses). Also
// an empty transcript ("nothing heard"), judged as nothing right.
int RunPoor(const std::vector<std::uint32_t>& seeds, std::size_t words, bool quiet,
            const rb::HearingModel& model) {
  int failures = 0;
  std::printf(
      "English said aloud, %zu words, poor transcripts (starts: median / 95th in ms; baseline in "
      "brackets)\n",
      words);
  for (const std::uint32_t seed : seeds) {
   const rb::testing::VoicedNarration said = rb::testing::SayAloud(words, seed);
   rb::testing::VoicedNarration under = said;
   under.music_under = true;
   const rb::testing::VoicedNarration around = rb::testing::WithMusicAround(said, 20000);
   // The silences as the recording holds them, or as the command finds them
   // in its samples at a level.
   const struct {
     std::string name;
     const rb::testing::VoicedNarration& v;
     std::optional<rb::testing::Level> found;
   } recordings[] = {
       {"", said, std::nullopt},
       {"found at -9 dBFS: ", said, rb::testing::Level{-9, 25}},
       {"found at -30 dBFS: ", said, rb::testing::Level{-30, 25}},
       {"found at -42 dBFS: ", said, rb::testing::Level{-42, 25}},
       {"music around, found: ", around, rb::testing::Level{-9, 25}},
       {"music under, found: ", under, rb::testing::Level{-9, 25}},
       {"music under, sound throughout: ", under, std::nullopt},
   };
   for (const auto& [recording, v, found] : recordings) {
    const rb::Voice voice = found ? rb::testing::VoiceFound(v, *found, 250, model.finder)
                                  : rb::Voice{v.length_ms, rb::testing::SilencesOf(v, 250)};
    const std::vector<rb::NarrationWord> narration = rb::narration_words(v.narration);
    std::vector<rb::testing::HeardBadly> cases = rb::testing::HearBadly(v, seed);
    cases.insert(cases.begin() + 1, {rb::testing::Hearing::kNothingRight,
                                     "nothing heard",
                                     {},
                                     0,
                                     v.said.size(),
                                     cases.front().even});
    for (const rb::testing::HeardBadly& c : cases) {
      const auto start = Clock::now();
      const std::vector<rb::WordTiming> got = rb::snap_words(narration, c.transcript, voice, model);
      const double seconds = SecondsSince(start);
      const rb::testing::Closeness close = rb::testing::Judge(v.said, got, c.from, c.to);
      const rb::testing::Closeness base = rb::testing::Judge(v.said, c.even, c.from, c.to);
      const std::string misses = rb::testing::Misses(v, c, got);
      failures += misses.empty() ? 0 : 1;
      if (quiet && misses.empty()) continue;
      std::printf(
          "  seed %-3u %-62s %6llu /%6llu  [%6llu /%6llu]  within 400: %5.1f%%  <80 ms: %4.1f%%  "
          "%.3f s%s%s\n",
          seed, (recording + c.name).c_str(), static_cast<unsigned long long>(close.median_start),
          static_cast<unsigned long long>(close.p95_start),
          static_cast<unsigned long long>(base.median_start),
          static_cast<unsigned long long>(base.p95_start), 100 * close.within_400,
          100 * close.shorter_than_80, seconds, misses.empty() ? "" : "  MISSES: ", misses.c_str());
    }
   }
  }
  std::printf("%d cases fail\n", failures);
  return failures;
}

// A narrator says an opening sentence, 6 to 30 s off the script, then the
// closing sentence: 8 closings, most of whose words the ad-lib says too
// (some in the closing's order), each heard right, with one long word
// misheard, and with one short word misheard, after each of 4 ad-libs. Each
// is aligned in a recording whose voice pauses between sentences, one with
// no sound, one with sound throughout and one that could not be measured.
// Prints each case with a word whose start lies more than 1 s from when it
// was said (unless `quiet`) and how many there are in each recording.
void RunAdLib(bool quiet, const rb::HearingModel& model) {
  const std::vector<std::string> opening = {"we", "walked", "along", "the", "river", "until",
                                            "the", "sun", "went", "down."};
  const std::vector<std::string> ad_lib = {
      "so", "the", "thing", "is", "it", "was", "cold", "and", "that", "is", "how",
      "it", "goes", "so", "anyway", "the", "rest", "and", "it", "was", "fine"};
  // Each closing as said, then as heard: right, a long word misheard and a
  // short one.
  const std::vector<std::vector<std::vector<std::string>>> closings = {
      {{"the", "light", "faded", "and", "that", "is", "all."},
       {"the", "light", "fated", "and", "that", "is", "all"},
       {"the", "light", "faded", "an", "that", "is", "all"}},
      {{"it", "was", "the", "end."}, {"it", "was", "the", "ends"}, {"it", "as", "the", "end"}},
      {{"and", "that", "is", "all."}, {"and", "that", "is", "awl"}, {"an", "that", "is", "all"}},
      {{"so", "the", "night", "was", "over."},
       {"so", "the", "knight", "was", "over"},
       {"so", "a", "night", "was", "over"}},
      {{"that", "is", "how", "it", "ended."},
       {"that", "is", "how", "it", "ending"},
       {"that", "as", "how", "it", "ended"}},
      {{"the", "river", "kept", "on", "going."},
       {"the", "river", "kept", "on", "goin"},
       {"the", "river", "kept", "in", "going"}},
      {{"it", "was", "cold", "and", "dark."},
       {"it", "was", "cold", "and", "dart"},
       {"it", "is", "cold", "and", "dark"}},
      {{"and", "so", "the", "story", "ends."},
       {"and", "so", "the", "stories", "ends"},
       {"and", "so", "a", "story", "ends"}},
  };
  const char* const kHearings[] = {"right", "a long word misheard", "a short word misheard"};
  const char* const kRecordings[] = {"with its pauses", "no sound", "sound throughout",
                                     "unmeasured"};
  std::array<int, 4> off{};
  int cases = 0;
  for (const auto& closing : closings) {
    std::string narration;
    for (const auto& w : opening) narration += w + " ";
    for (const auto& w : closing[0]) narration += w + " ";
    const std::vector<rb::NarrationWord> words = rb::narration_words(narration);
    for (std::size_t hearing = 0; hearing < 3; ++hearing) {
      for (const std::uint64_t ad_lib_ms : {6000, 12000, 18000, 30000}) {
        ++cases;
        const rb::testing::SaidAfterAnAdLib made =
            rb::testing::SayAfterAnAdLib(opening, ad_lib, ad_lib_ms, closing[hearing]);
        const std::vector<std::uint64_t>& said = made.said;
        const std::uint64_t length = *made.voiced.length_ms;
        const rb::Voice voices[] = {made.voiced, {length, {{0, length}}}, {length, {}}, {}};
        for (std::size_t r = 0; r < 4; ++r) {
          const std::vector<rb::WordTiming> got =
              rb::snap_words(words, made.transcript, voices[r], model);
          std::uint64_t worst = 0;
          std::size_t worst_word = 0;
          for (std::size_t k = 0; k < got.size() && k < said.size(); ++k) {
            const std::uint64_t apart = got[k].start_ms > said[k] ? got[k].start_ms - said[k]
                                                                  : said[k] - got[k].start_ms;
            if (apart > worst) {
              worst = apart;
              worst_word = k;
            }
          }
          if (worst <= 1000) continue;
          ++off[r];
          if (!quiet) {
            std::printf("%-16s \"%s %s ...\" %s, after %2llu s: \"%s\" %llu ms off\n",
                        kRecordings[r], closing[0][0].c_str(), closing[0][1].c_str(),
                        kHearings[hearing], static_cast<unsigned long long>(ad_lib_ms / 1000),
                        got[worst_word].word.c_str(), static_cast<unsigned long long>(worst));
          }
        }
      }
    }
  }
  std::printf("Closing sentences after an ad-lib, of %d: a word more than 1 s off", cases);
  for (std::size_t r = 0; r < 4; ++r) std::printf("%s %s %d", r ? "," : ":", kRecordings[r], off[r]);
  std::printf("\n");
}

void PrintUsage() {
  std::printf(
      "reelbinder-bench-alignment [--set NAME=VALUE]... [--english WORDS...] [CHARACTERS...]\n"
      "reelbinder-bench-alignment [--set NAME=VALUE]... --poor [SEEDS...] [--words N] [--quiet]\n"
      "reelbinder-bench-alignment [--set NAME=VALUE]... --ad-lib [--quiet]\n"
      "The model's numbers --set may change (hearing_model.h):\n");
  for (const std::string_view name : rb::ModelNumberNames()) {
    std::printf("  %.*s\n", static_cast<int>(name.size()), name.data());
  }
}

// "NAME=VALUE" set in `model`; false, told on stderr, when it cannot be.
bool SetFromOption(std::string_view option, rb::HearingModel& model) {
  const std::size_t equals = option.find('=');
  if (equals == std::string_view::npos) {
    std::fprintf(stderr, "--set takes NAME=VALUE, not \"%.*s\"\n", static_cast<int>(option.size()),
                 option.data());
    return false;
  }
  const rb::Result<void> set =
      rb::SetModelNumber(model, option.substr(0, equals), option.substr(equals + 1));
  if (!set) {
    std::fprintf(stderr, "--set: %s\n", set.error().message.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  rb::HearingModel model;
  std::vector<std::size_t> sizes;
  std::vector<std::size_t> english;
  std::vector<std::size_t>* into = &sizes;
  std::vector<std::size_t> poor;
  std::size_t poor_words = 500;
  bool quiet = false;
  bool ad_lib = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quiet") {
      quiet = true;
      continue;
    }
    if (arg == "--ad-lib") {
      ad_lib = true;
      continue;
    }
    if (arg == "--help") {
      PrintUsage();
      return 0;
    }
    if (arg == "--set") {
      if (i + 1 == argc) {
        std::fprintf(stderr, "--set takes NAME=VALUE\n");
        return 2;
      }
      if (!SetFromOption(argv[++i], model)) return 2;
      continue;
    }
    if (arg == "--words" && i + 1 < argc) {
      poor_words = std::stoul(argv[++i]);
      continue;
    }
    if (arg == "--english" || arg == "--poor") {
      into = arg == "--english" ? &english : &poor;
      if (arg == "--poor") poor.push_back(0);
      continue;
    }
    into->push_back(std::stoul(arg));
  }
  if (ad_lib) {
    RunAdLib(quiet, model);
    if (sizes.empty() && english.empty() && poor.empty()) return 0;
  }
  if (!poor.empty()) {
    std::vector<std::uint32_t> seeds;
    for (std::size_t k = 1; k < poor.size(); ++k)
      seeds.push_back(static_cast<std::uint32_t>(poor[k]));
    if (seeds.empty()) seeds = {1, 2, 3};
    RunPoor(seeds, poor_words, quiet, model);
    if (sizes.empty() && english.empty()) return 0;
  }
  if (sizes.empty() && english.empty()) {
    sizes = {12000, 200000};
    english = {1000, 20000};
  }
  for (const std::size_t size : sizes) Run(size, model);
  for (const std::size_t size : english) RunEnglish(size, model);
  return 0;
}
