#include "tts_sidecar/espeak_reading.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <type_traits>

#include <espeak-ng/speak_lib.h>

#include "writing/characters.h"
#include "writing/sentences.h"

namespace rb::sidecar {
namespace {

// espeak's callback: each piece of output names the reading it belongs to in
// its events' user data (the list always holds at least its terminating
// event).
int Collect(short* wav, int count, espeak_EVENT* events) {
  if (events == nullptr || events->user_data == nullptr) return 0;
  Spoken& run = *static_cast<Spoken*>(events->user_data);
  for (espeak_EVENT* event = events; event->type != espeakEVENT_LIST_TERMINATED; ++event) {
    if (event->type == espeakEVENT_WORD) {
      run.events.push_back({event->text_position, event->length, event->sample});
    }
  }
  if (wav != nullptr && count > 0) run.samples.insert(run.samples.end(), wav, wav + count);
  return 0;
}

static_assert(std::is_trivially_copyable_v<WordEvent>);

bool WriteAll(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t wrote = ::write(fd, bytes, size);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    bytes += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

std::string ReadAll(int fd) {
  std::string out;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

// The child: speaks and sends {event count, sample count, events, samples}
// up the pipe; its exit code tells whether all of it went.
[[noreturn]] void SpeakToPipe(std::string_view text, int fd) {
  const std::string terminated(text);
  Spoken spoken;
  // espeakCHARS_UTF8 alone: neither SSML nor phoneme input is read.
  const bool spoke = espeak_Synth(terminated.c_str(), terminated.size() + 1, 0, POS_CHARACTER, 0,
                                  espeakCHARS_UTF8, nullptr, &spoken) == EE_OK &&
                     espeak_Synchronize() == EE_OK;
  const std::uint64_t counts[2] = {spoken.events.size(), spoken.samples.size()};
  const bool sent = spoke && WriteAll(fd, counts, sizeof counts) &&
                    WriteAll(fd, spoken.events.data(), spoken.events.size() * sizeof(WordEvent)) &&
                    WriteAll(fd, spoken.samples.data(), spoken.samples.size() * sizeof(std::int16_t));
  // No exit handlers and no stdio flush: the companion's answer is its own.
  ::_exit(sent ? 0 : 1);
}

std::optional<Spoken> Received(const std::string& bytes) {
  std::uint64_t counts[2] = {0, 0};
  if (bytes.size() < sizeof counts) return std::nullopt;
  std::memcpy(counts, bytes.data(), sizeof counts);
  const std::size_t events_size = sizeof(WordEvent) * counts[0];
  const std::size_t samples_size = sizeof(std::int16_t) * counts[1];
  if (counts[0] > bytes.size() || counts[1] > bytes.size() ||
      bytes.size() != sizeof counts + events_size + samples_size) {
    return std::nullopt;
  }
  Spoken spoken;
  spoken.events.resize(counts[0]);
  spoken.samples.resize(counts[1]);
  std::memcpy(spoken.events.data(), bytes.data() + sizeof counts, events_size);
  std::memcpy(spoken.samples.data(), bytes.data() + sizeof counts + events_size, samples_size);
  return spoken;
}

// Adds a piece's reading after what was read before it; `chars_before` is
// where the piece starts in the whole text.
void Append(Spoken& into, const Spoken& piece, std::int64_t chars_before) {
  const auto samples_before = static_cast<std::int64_t>(into.samples.size());
  for (WordEvent event : piece.events) {
    if (event.text_position >= 1) event.text_position += chars_before;
    event.sample += samples_before;
    into.events.push_back(event);
  }
  into.samples.insert(into.samples.end(), piece.samples.begin(), piece.samples.end());
}

std::int64_t CharsIn(std::string_view text) { return static_cast<std::int64_t>(DecodeWritten(text).size()); }

std::string Trimmed(std::string_view text) {
  const std::vector<WrittenChar> chars = DecodeWritten(text);
  std::size_t from = 0, to = chars.size();
  while (from < to && IsWhiteSpaceChar(chars[from].code)) ++from;
  while (to > from && IsWhiteSpaceChar(chars[to - 1].code)) --to;
  return std::string(WrittenSlice(text, chars, from, to));
}

}  // namespace

void CollectEspeakOutput() { espeak_SetSynthCallback(Collect); }

std::optional<Spoken> ReadInChild(std::string_view text) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The reading ends with the companion, which the program kills at its
    // time limit or on cancel.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(1);
    // A fault of the engine is expected here and answered: no core dump for
    // the system's crash reporter to take, write and tell about.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    SpeakToPipe(text, fds[1]);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  const std::string bytes = ReadAll(fds[0]);
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return Received(bytes);
}

Reading ReadText(std::string_view text) {
  Reading reading;
  reading.spoken = ReadInChild(text);
  if (reading.spoken) return reading;

  // Each part of the text is read at most three times (in the whole text,
  // in its sentence, in its clause), and a reading that fails mostly ends
  // early, where espeak stops.
  Spoken joined;
  std::int64_t chars_before = 0;
  for (const std::string_view sentence : SplitSentences(text)) {
    if (std::optional<Spoken> whole = ReadInChild(sentence)) {
      Append(joined, *whole, chars_before);
      chars_before += CharsIn(sentence);
      continue;
    }
    const std::vector<std::string_view> clauses = SplitClauses(sentence);
    for (std::size_t c = 0; c < clauses.size(); ++c) {
      std::optional<Spoken> piece;
      if (clauses.size() > 1) piece = ReadInChild(clauses[c]);
      if (!piece) {
        reading.unread_sentence = Trimmed(sentence);
        return reading;
      }
      Append(joined, *piece, chars_before);
      chars_before += CharsIn(clauses[c]);
    }
  }
  reading.spoken = std::move(joined);
  return reading;
}

}  // namespace rb::sidecar
