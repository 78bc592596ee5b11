/*
 * Finds pauses in narration, cuts a recording into one clip per scene, imports voice-overs and
 * mends WAV headers that contradict themselves. The commands bound at the end lead to these jobs;
 * ffmpeg does the audio work, and pauses are read out of its log text. Slicing never writes to the
 * user's recording and mends a scratch copy if it must, while importing mends the copy it has put
 * in the project. In both, new audio has to pass a check before older audio gives way to it.
 */
#include "narration/audio_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/cache_shelf.h"
#include "core/clock.h"
#include "core/ffmpeg.h"
#include "core/files.h"
#include "core/path_locks.h"
#include "core/input_file.h"
#include "core/log.h"
#include "core/number_text.h"
#include "core/process.h"
#include "core/record_reader.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/util.h"
#include "projects/project_store.h"

namespace fs = std::filesystem;

namespace rb {
namespace {

constexpr std::string_view kStartMarker = "silence_start:";
constexpr std::string_view kEndMarker = "silence_end:";

// Clips at or below this size hold no sound: a cut past the end of the
// recording leaves just the MP3 container.
constexpr std::uintmax_t kSilentClipBytes = 300;

constexpr std::array<std::string_view, 8> kImportExtensions = {"mp3", "wav", "m4a", "aac",
                                                               "ogg", "flac", "opus", "wma"};

// The first white-space-separated word after `marker` in `line`, read as
// seconds and turned into whole milliseconds (negative values count as 0);
// none when it is not a number.
std::optional<std::uint64_t> MarkerMs(std::string_view line, std::string_view marker) {
  // The marker must occur in the line, which parse_silence_log tests before calling; with no match
  // this sum would wrap round and point at unrelated text.
  std::string_view rest = line.substr(line.find(marker) + marker.size());
  std::size_t i = 0;
  std::size_t word_start = rest.size();
  std::size_t word_end = rest.size();
  // Goes by whole characters, since NextChar moves i and a blank may take several bytes. A
  // word_start still at rest.size() means no word has begun. From " 1.5 | more" the word is "1.5";
  // a word that runs to the end of the line keeps word_end at rest.size().
  while (i < rest.size()) {
    const std::size_t at = i;
    const bool blank = IsUnicodeWhiteSpace(NextChar(rest, i));
    if (word_start == rest.size()) {
      if (!blank) word_start = at;
    } else if (blank) {
      word_end = at;
      break;
    }
  }
  std::string_view word = rest.substr(word_start, word_end - word_start);
  // from_chars takes a minus sign but no plus, so one plus is dropped by hand. "+-5" is refused
  // here, as it would otherwise pass as -5.
  if (word.starts_with('+')) {
    word.remove_prefix(1);
    if (word.starts_with('-')) return std::nullopt;
  }
  double seconds = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), seconds);
  // The whole word has to be a number: "1.5x" stops at the x and is refused.
  if (word.empty() || error != std::errc() || end != word.data() + word.size()) return std::nullopt;
  // A start slightly before zero, such as -0.01, becomes 0; 2.5 becomes 2500.
  return RoundHalfAway<std::uint64_t>(std::max(seconds, 0.0) * 1000.0);
}

// The process id keeps names from two running copies of the program apart, and the number keeps
// calls within one apart.
std::string UniqueSuffix() { return fmt::format("{}-{}", ::getpid(), NextUniqueNumber()); }

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  // Takes ownership of the descriptor. A failed open's -1 may be passed in: callers test get() <
  // 0, and the destructor leaves it alone.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same number twice, and by then it might belong to another file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Exactly `size` bytes at `offset`; false on a short read or any failure.
bool ReadExactAt(int fd, void* out, std::size_t size, std::uint64_t offset) {
  auto* bytes = static_cast<unsigned char*>(out);
  std::size_t done = 0;
  while (done < size) {
    // pread leaves the file position alone, so each header probe can name its own offset. A
    // partial read goes round again for the rest; 0 means the file ended too soon.
    const ssize_t got = ::pread(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

std::uint16_t Le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Le32(const unsigned char* p) {
  // Each byte is widened before its shift, so a top byte of 0x80 or more does not overflow int.
  // The bytes 80 BB 00 00 give 48000.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

bool IsRegularFile(const fs::path& path) {
  // With the error code form a path that cannot be examined counts as not a regular file instead
  // of throwing. Symbolic links are followed.
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Copies `source` into a new file at `target` (replacing what is there) with
// the usual mode for new files, whatever the source's bits. A failed copy
// removes what it wrote. Failure: the system's error text.
Result<void> CopyIntoNewFile(const fs::path& source, const fs::path& target) {
  // The source is opened before the target is removed, so an unreadable source leaves the old
  // target in place.
  const Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Fail(OsErrorText(errno));
  // Removing the old entry and creating with O_EXCL makes a new file, where opening the old one
  // would write through a link to whatever it points at. A target that was not there is no error.
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) return Fail(OsErrorText(errno));
  const Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (out.get() < 0) return Fail(OsErrorText(errno));
  // Armed only once the file is ours, so a failed open deletes nothing. Every later return but the
  // last removes the partial copy.
  TempFileGuard remove(target);
  std::array<char, 1 << 16> buffer;
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail(OsErrorText(errno));
    if (got == 0) break;
    TRY_VOID(WriteAll(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(got))));
  }
  remove.Release();
  return Ok();
}

// Header trouble is logged and never stops the work: slicing goes on with the original recording,
// importing with its copy as it stands.
void WarnHeader(std::string_view reason) {
  Log(LogLevel::kWarn, kAudioLogTarget,
      fmt::format("could not check the recording's header: {}", reason));
}

// A private, mended copy of a recording whose WAV header disagrees with
// itself; none when the header is fine or not a WAV header.
Result<std::optional<fs::path>> MendedCopy(const Folders& folders, const fs::path& original) {
  std::optional<WavHeaderFix> fix;
  {
    // Opened for reading only, and closed by the end of this block, before the copying starts.
    const Fd fd(::open(original.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return Fail(OsErrorText(errno));
    fix = TRY(inspect_wav_header(fd.get()));
  }
  if (!fix) return std::nullopt;
  const fs::path copy = TRY(folders.scratch_path(fmt::format("slice-source-{}.wav", UniqueSuffix())));
  TRY_VOID(CopyIntoNewFile(original, copy));
  // Looks for the fault afresh in the copy, so the fix found above only decides whether a copy is
  // needed. A failed CopyIntoNewFile cleans up after itself, but from here on the copy has to be
  // removed by hand.
  if (auto repaired = repair_wav_header(copy); !repaired) {
    std::error_code ec;
    fs::remove(copy, ec);
    return Fail(repaired.error().message);
  }
  return copy;
}

// The recording the slicing cuts from. The user's file is only ever read:
// when its WAV header disagrees with itself, a private copy is mended and
// cut from instead, and removed when the slicing ends.
class SliceSource {
 public:
  SliceSource(const Folders& folders, const fs::path& original)
      : copy_(MendedCopyOrNone(folders, original)), path_(copy_.path().empty() ? original : copy_.path()) {}
  const fs::path& path() const { return path_; }

 private:
  static fs::path MendedCopyOrNone(const Folders& folders, const fs::path& original) {
    auto copy = MendedCopy(folders, original);
    if (!copy) WarnHeader(copy.error().message);
    // Two questions in one: did the check succeed, and did it make a copy? If either answer is no,
    // the empty path tells the constructor to use the original.
    return copy && *copy ? **copy : fs::path();
  }
  // Must stay declared before path_: members are initialised in declaration order, and path_ is
  // worked out from this one.
  TempFileGuard copy_;
  fs::path path_;
};

// One scene's stretch of the recording. The reader accepts an end at or before the start;
// AudioSlice is what refuses it.
struct AudioCut {
  std::string sceneId;
  std::uint64_t startMs = 0;
  std::uint64_t endMs = 0;
  static const RecordSpec<AudioCut>& Spec() {
    static const RecordSpec<AudioCut> spec("AudioCut", {
                                                           Required("sceneId", &AudioCut::sceneId),
                                                           Required("startMs", &AudioCut::startMs),
                                                           Required("endMs", &AudioCut::endMs),
                                                       });
    return spec;
  }
};

// The cuts are made in the order given, and the scene numbers in progress and error texts are
// positions in this list, counted from 1.
struct AudioSliceRequest {
  std::string projectId;
  std::string sourcePath;
  std::vector<AudioCut> cuts;
  static const RecordSpec<AudioSliceRequest>& Spec() {
    static const RecordSpec<AudioSliceRequest> spec(
        "AudioSliceRequest", {
                                 Required("projectId", &AudioSliceRequest::projectId),
                                 Required("sourcePath", &AudioSliceRequest::sourcePath),
                                 Required("cuts", &AudioSliceRequest::cuts),
                             });
    return spec;
  }
};

Result<Json> AudioSilences(const AppContext& app, const std::string& path, std::uint64_t min_ms) {
  // The floor of 50 ms also keeps the filter's duration above zero: it is written with two
  // decimals, so a request for 0 ms asks for 0.05 instead of 0.00.
  const std::vector<Pause> pauses = TRY(detect_silences(app, path, std::max<std::uint64_t>(min_ms, 50)));
  Json answer = Json::array();
  for (const Pause& pause : pauses) answer.push_back(Json::array({pause.start_ms, pause.end_ms}));
  return answer;
}

// Makes the clips one by one and stops at the first failure. If scene 3 fails, the new clips of
// scenes 1 and 2 stay on disk, but the caller gets the error and no rows.
Result<Json> AudioSlice(const AppContext& app, const AudioSliceRequest& req) {
  if (req.cuts.empty()) return Fail("there is nothing to cut");
  if (!IsRegularFile(req.sourcePath)) return Fail("the recording this project was built from is missing");
  // Has to live until the last cut, since its destructor removes the scratch copy that ffmpeg
  // reads.
  const SliceSource source(*app.folders, req.sourcePath);
  Json rows = Json::array();
  const std::size_t n = req.cuts.size();
  for (std::size_t i = 1; i <= n; ++i) {
    const AudioCut& cut = req.cuts[i - 1];
    // Besides refusing empty scenes, this keeps the unsigned subtraction for durationMs from
    // wrapping. Each cut is tested only when its turn comes, after the earlier ones are written.
    if (cut.endMs <= cut.startMs) return Fail(fmt::format("scene {} has no length to cut", i));
    const fs::path clip = TRY(project_audio_path(*app.folders, req.projectId, cut.sceneId, "mp3"));
    // The scene's earlier clip stays until the new one is known to hold sound;
    // ffmpeg picks the MP3 muxer by the temporary name's extension.
    DocumentWriteOptions options;
    options.hidden_temp = true;
    options.temp_suffix = ".mp3";
    options.check = [i](const fs::path& temp) -> Result<void> {
      std::error_code ec;
      const std::uintmax_t size = fs::file_size(temp, ec);
      // A clip whose size cannot be read is refused like one that is too small.
      if (ec || size <= kSilentClipBytes) {
        return Fail(fmt::format(
            "scene {} came out with no sound. The recording may be damaged: try saving it again "
            "as an mp3 or wav.",
            i));
      }
      return Ok();
    };
    // Keeps the error of cut_audio_clip as it was, so that it can be told apart from
    // WriteDocument's own failures.
    std::optional<Error> uncut;
    auto written = WriteDocument(
        clip,
        [&](const fs::path& temp) -> Result<void> {
          auto cut_out = cut_audio_clip(app, source.path(), temp, cut.startMs, cut.endMs,
                                        {"-c:a", "libmp3lame", "-q:a", "4"});
          if (!cut_out) uncut = cut_out.error();
          return cut_out;
        },
        options);
    if (!written) {
      // A failed cut and a failed check already carry a full message and are passed on unchanged.
      // Only the remaining errors get the prefix, which a failed ffmpeg run would otherwise show
      // twice.
      if (uncut) return Fail(std::move(*uncut));
      if (written.error().step == WriteStep::kCheck) return Fail(std::move(written.error().error));
      return Fail(fmt::format("could not cut the narration: {}", written.error().error.message));
    }
    Json row = Json::object();
    row["sceneId"] = cut.sceneId;
    row["path"] = PathText(clip);
    // This is the length that was asked for, not one measured from the clip.
    row["durationMs"] = cut.endMs - cut.startMs;
    rows.push_back(std::move(row));
    // Sent once the clip is in place, so with four scenes the value goes 0.25, 0.5, 0.75, 1.
    emit_voiceover_progress(app, "slicing", fmt::format("Cutting the narration\u2026 {} of {}", i, n),
                            static_cast<double>(i) / static_cast<double>(n));
  }
  return rows;
}

// One lock per project audio folder, kept with the program's caches, so two
// imports into one project never delete each other's copies.
struct ImportLocks {
  PathLocks locks;
};

// An earlier imported voice-over: "voiceover_", digits, ".", and an accepted
// extension.
bool IsImportedVoiceover(std::string_view name) {
  constexpr std::string_view kPrefix = "voiceover_";
  if (!name.starts_with(kPrefix)) return false;
  name.remove_prefix(kPrefix.size());
  // Splits at the first dot: "voiceover_17.mp3" matches, "voiceover_.mp3" has no digits, and
  // "voiceover_17.old.mp3" fails because "old.mp3" is no accepted extension. The comparison is
  // case-sensitive, which suits the lower-case extensions AudioImport writes.
  const std::size_t dot = name.find('.');
  if (dot == 0 || dot == std::string_view::npos) return false;
  for (char c : name.substr(0, dot)) {
    if (c < '0' || c > '9') return false;
  }
  const std::string_view ext = name.substr(dot + 1);
  for (std::string_view accepted : kImportExtensions) {
    if (ext == accepted) return true;
  }
  return false;
}

Result<Json> AudioImport(const AppContext& app, const std::string& project_id,
                         const std::string& src_path) {
  const fs::path source(src_path);
  if (!IsRegularFile(source)) return Fail(fmt::format("no such file: {}", src_path));
  const std::string ext = file_extension_lower(source);
  bool accepted = false;
  std::string accepted_list;
  // Does not stop at a match, because the same loop builds the list shown in the refusal.
  for (std::string_view candidate : kImportExtensions) {
    accepted = accepted || candidate == ext;
    if (!accepted_list.empty()) accepted_list += ", ";
    accepted_list += candidate;
  }
  if (!accepted) {
    return Fail(fmt::format("we cannot read a .{} as narration \u2014 bring an {} file", ext,
                            accepted_list));
  }
  const std::uint64_t now_ms = app.clock->UnixMs();
  // The name follows the pattern IsImportedVoiceover looks for, so the next import can recognise
  // this copy and clear it away.
  const fs::path target = TRY(project_audio_path(*app.folders, project_id, fmt::format("voiceover_{}", now_ms), ext));
  // The guard needs a name: a temporary would unlock at the end of this statement, while the lock
  // has to cover the copying and the clearing of older files below.
  const PathLocks::Guard project_lock = app.caches->Get<ImportLocks>().locks.Lock(target.parent_path().string());

  if (auto copied = CopyIntoNewFile(source, target); !copied) {
    return Fail(fmt::format("failed to import that recording: {}", copied.error().message));
  }
  // Until Release, each early return removes the new copy and leaves the earlier voice-overs
  // untouched.
  TempFileGuard remove_copy(target);
  // Comes before the measurement, so the duration is taken from the mended header.
  if (auto repaired = repair_wav_header(target); !repaired) WarnHeader(repaired.error().message);
  const std::uint64_t duration_ms = TRY(audio_duration_ms(app, target));
  if (duration_ms == 0) return Fail("that recording has no audio in it");
  remove_copy.Release();

  // Only now that the new copy is known to hold sound do the earlier ones go.
  if (auto entries = ListFolder(target.parent_path())) {
    for (const fs::directory_entry& entry : *entries) {
      std::error_code ec;
      // The new copy fits the pattern too and must be skipped by name.
      if (entry.path().filename() == target.filename()) continue;
      if (!IsImportedVoiceover(entry.path().filename().string())) continue;
      // is_regular_file follows links, so links need a test of their own to be left alone.
      if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
      fs::remove(entry.path(), ec);
    }
  }

  const std::string file_name = source.filename().string();
  Json answer = Json::object();
  answer["path"] = PathText(target);
  // A file name may hold any bytes, but JSON text has to be UTF-8, hence the fixed label for names
  // that are not.
  answer["label"] = !file_name.empty() && IsValidUtf8(file_name) ? file_name : "Voiceover";
  answer["durationMs"] = duration_ms;
  return answer;
}

}  // namespace

// Pairs each start with the next end: a start of 1.2 and an end of 2.0 give {1200, 2000}. A second
// start replaces the first, an end with no start is ignored, and a start still open when the log
// runs out is dropped.
std::vector<Pause> parse_silence_log(std::string_view log) {
  std::vector<Pause> pauses;
  // The remembered start; kNoStart when there is none.
  constexpr std::uint64_t kNoStart = ~std::uint64_t{0};
  std::uint64_t start = kNoStart;
  // ffmpeg ends its progress lines with a carriage return alone, so a marker
  // may share a line with them: lines are split at line feeds only, and a
  // marker anywhere in the line counts.
  while (!log.empty()) {
    const std::size_t nl = log.find('\n');
    std::string_view line = log.substr(0, nl);
    log.remove_prefix(nl == std::string_view::npos ? log.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find(kStartMarker) != std::string_view::npos) {
      // An unreadable start also forgets the one before it, so the next end cannot be paired with
      // a stale time.
      start = MarkerMs(line, kStartMarker).value_or(kNoStart);
    } else if (line.find(kEndMarker) != std::string_view::npos) {
      const std::optional<std::uint64_t> end = MarkerMs(line, kEndMarker);
      // Pauses that come out empty or reversed after rounding to milliseconds are dropped.
      if (start != kNoStart && end && *end > start) pauses.push_back({start, *end});
      start = kNoStart;
    }
  }
  return pauses;
}

Result<std::vector<Pause>> detect_silences(const AppContext& app, const fs::path& path,
                                           std::uint64_t min_ms, const CancelToken& cancel) {
  // ffmpeg would wait for ever on a named pipe without a writer.
  if (auto refused = RefuseSpecialFile(path); !refused) {
    return Fail(fmt::format("could not read that audio file: {}", refused.error().message));
  }
  // Two decimals mean steps of 10 ms: 250 is written as 0.25.
  const std::string filter = fmt::format("silencedetect=noise=-35dB:d={}",
                                         FixedText(static_cast<double>(min_ms) / 1000.0, 2));
  // The null output decodes the whole recording and writes no file; the log is the only result
  // wanted. An error from run_ffmpeg itself is returned, unlike a run that merely is not ok.
  const FfmpegRun run = TRY(run_ffmpeg(
      app, {"-i", FfmpegInputPath(path), "-af", filter, "-f", "null", "-"}, cancel));
  if (!run.ok) {
    // The pauses found before the failure still count; callers fall back on
    // fixed cuts when there are none.
    Log(LogLevel::kWarn, kAudioLogTarget,
        fmt::format("silence detection of {} failed: {}", PathText(path), last_log_lines(run.log)));
  }
  return parse_silence_log(run.log);
}

// Follows results, channels, first entry, alternatives, first entry, and gives null as soon as a
// step is missing. The pointer leads into `value`, so it is good only while that lives unchanged.
// In an array "0" means the first element; in an object it is an ordinary key.
const Json* transcript_pointer(const Json& value) {
  const Json* at = &value;
  for (std::string_view token : {"results", "channels", "0", "alternatives", "0"}) {
    if (at->is_object()) {
      auto it = at->find(std::string(token));
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      if (token != "0" || at->empty()) return nullptr;
      at = &(*at)[0];
    } else {
      return nullptr;
    }
  }
  return at;
}

Result<void> cut_audio_clip(const AppContext& app, const fs::path& source, const fs::path& output,
                            std::uint64_t start_ms, std::uint64_t end_ms,
                            const std::vector<std::string>& extra_args, const CancelToken& cancel) {
  // An end before the start gives length 0, where the unsigned difference would be enormous.
  const double length_s =
      end_ms < start_ms ? 0.0 : static_cast<double>(end_ms - start_ms) / 1000.0;
  // With -ss ahead of -i ffmpeg seeks in the input, and -t is a length, not an end time: 1500 to
  // 4000 ms becomes -ss 1.500 -t 2.500. -y lets it overwrite the output without asking, and -vn
  // leaves out cover pictures.
  std::vector<std::string> args = {"-y", "-ss", FixedText(static_cast<double>(start_ms) / 1000.0, 3),
                                   "-i", FfmpegInputPath(source), "-t", FixedText(length_s, 3),
                                   "-vn"};
  // ffmpeg applies options to the next file named, so the encoder settings must stand after the
  // input and before the output.
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  args.push_back(output.string());
  const FfmpegRun run = TRY(run_ffmpeg(app, args, cancel));
  if (!run.ok) return Fail(fmt::format("could not cut the narration: {}", last_log_lines(run.log)));
  return Ok();
}

// Walks the chunks to "fmt " and works out what its two derived fields should hold. None covers a
// sound header, a file that is not WAV, one that ends early and a format that cannot be judged; an
// error is returned only when the offset grows too large.
Result<std::optional<WavHeaderFix>> inspect_wav_header(int fd) {
  std::array<unsigned char, 16> head{};
  if (!ReadExactAt(fd, head.data(), 12, 0)) return std::nullopt;
  if (std::string_view(reinterpret_cast<const char*>(head.data()), 4) != "RIFF" ||
      std::string_view(reinterpret_cast<const char*>(head.data()) + 8, 4) != "WAVE") {
    return std::nullopt;
  }
  std::uint64_t chunk = 12;
  for (;;) {
    if (chunk > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - 16) {
      return Fail(OsErrorText(EINVAL));
    }
    if (!ReadExactAt(fd, head.data(), 8, chunk)) return std::nullopt;
    const std::uint32_t size = Le32(head.data() + 4);
    if (std::string_view(reinterpret_cast<const char*>(head.data()), 4) != "fmt ") {
      // Chunk bodies are padded to an even length: a size of 5 moves on by 8 + 5 + 1 = 14. The sum
      // is done in 64 bits, as a size near 4 GiB would wrap in 32.
      chunk += 8 + static_cast<std::uint64_t>(size) + (size % 2);
      continue;
    }
    // Reuses `head` for the chunk's body, which is why the size was taken out first.
    if (size < 16 || !ReadExactAt(fd, head.data(), 16, chunk + 8)) return std::nullopt;
    const std::uint16_t tag = Le16(head.data());
    const std::uint16_t channels = Le16(head.data() + 2);
    const std::uint32_t rate = Le32(head.data() + 4);
    const std::uint32_t byte_rate = Le32(head.data() + 8);
    const std::uint16_t block_align = Le16(head.data() + 12);
    const std::uint16_t bits = Le16(head.data() + 14);
    // Tags 1 and 3 are plain integer and float samples, whose block size follows from channels and
    // bits; for compressed formats it does not. Whole bytes per sample keep the division below
    // exact.
    if ((tag != 1 && tag != 3) || channels == 0 || rate == 0 || bits == 0 || bits % 8 != 0) {
      return std::nullopt;
    }
    WavHeaderFix fix;
    // The byte rate lies 8 bytes into the body, after the 8-byte chunk header: 28 when "fmt "
    // comes first. For 48000 Hz, 2 channels and 16 bits the block is 4 bytes and the rate 192000.
    fix.offset = chunk + 16;
    fix.block_align = static_cast<std::uint16_t>(static_cast<std::uint32_t>(channels) * bits / 8);
    fix.byte_rate = rate * fix.block_align;
    if (fix.block_align == block_align && fix.byte_rate == byte_rate) return std::nullopt;
    return fix;
  }
}

Result<bool> repair_wav_header(const fs::path& path) {
  const Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) return Fail(OsErrorText(errno));
  const std::optional<WavHeaderFix> fix = TRY(inspect_wav_header(fd.get()));
  // False means there was nothing to mend and the file was not written to; true means the new
  // fields are in place.
  if (!fix) return false;
  // The two fields are neighbours in the header, four bytes and then two, lowest byte first, so
  // one run of six bytes mends both.
  const std::array<unsigned char, 6> bytes = {
      static_cast<unsigned char>(fix->byte_rate), static_cast<unsigned char>(fix->byte_rate >> 8),
      static_cast<unsigned char>(fix->byte_rate >> 16),
      static_cast<unsigned char>(fix->byte_rate >> 24),
      static_cast<unsigned char>(fix->block_align),
      static_cast<unsigned char>(fix->block_align >> 8)};
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::pwrite(fd.get(), bytes.data() + done, bytes.size() - done,
                                 static_cast<off_t>(fix->offset + done));
    if (put < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno, so it is reported as an I/O error instead of looping for
    // ever.
    if (put <= 0) return Fail(OsErrorText(put < 0 ? errno : EIO));
    done += static_cast<std::size_t>(put);
  }
  return true;
}

void emit_voiceover_progress(const AppContext& app, std::string_view phase,
                             std::string_view message, double value) {
  // Progress is optional: with nobody to send it to, the work goes on silently.
  if (app.events == nullptr) return;
  Json payload = Json::object();
  payload["phase"] = std::string(phase);
  payload["value"] = value;
  payload["message"] = std::string(message);
  app.events->Emit("voiceover://progress", payload);
}

void RegisterAudioToolCommands(CommandTable& table) {
  // Reads the record and throws the result away, so a request's shape can be checked without
  // cutting anything.
  table.BindRecord("AudioSliceRequest", [](const Json& value) -> Result<void> {
    TRY(Read<AudioSliceRequest>(value));
    return Ok();
  });
  table.Bind("audio_silences", [](CommandContext& ctx, const Args& args) {
    return AudioSilences(*ctx.app, args.Text("path"), args.WholeNumber("minMs"));
  });
  table.Bind("audio_slice", [](CommandContext& ctx, const Args& args) -> Result<Json> {
    const AudioSliceRequest req = TRY(Read<AudioSliceRequest>(args.Value("req")));
    return AudioSlice(*ctx.app, req);
  });
  table.Bind("audio_probe", [](CommandContext& ctx, const Args& args) -> Result<Json> {
    // Answers with a bare number of milliseconds, not an object.
    return Json(TRY(audio_duration_ms(*ctx.app, args.Text("path"))));
  });
  table.Bind("audio_import", [](CommandContext& ctx, const Args& args) {
    return AudioImport(*ctx.app, args.Text("projectId"), args.Text("srcPath"));
  });
}

}  // namespace rb
