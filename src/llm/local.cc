/*
 * Reads a script's text from disk and lists the models of an Ollama server. ReadScriptFile tests
 * the extension, kind and size by path, then opens the file, tests it again and returns its text
 * if it is valid UTF-8. ListOllamaModels fetches the server's tag list, skips entries without a
 * usable name and returns the rest as sorted option rows. The two share no state, and their
 * failures come back as sentences for the user.
 */
#include "llm/local.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "core/http.h"
#include "core/number_text.h"
#include "core/process.h"
#include "core/text.h"
#include "core/util.h"
#include "llm/chat.h"
#include "llm/reply.h"

namespace rb {
namespace {

constexpr std::array<std::string_view, 4> kScriptExtensions = {"txt", "md", "srt", "text"};
constexpr std::uint64_t kMiB = 1'048'576;
constexpr std::uint64_t kGiB = 1'073'741'824;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Whole megabytes, rounded down: 5'767'168 bytes, which is 5.5 MB, shows as 5.
std::string TooLargeText(std::uint64_t size) {
  return fmt::format("script is {} MB — the limit is {} MB", size / kMiB, kScriptSizeLimit / kMiB);
}

// Closes the descriptor when the read is over, whichever way it ends.
struct FileCloser {
  // Owns the descriptor, so it must not be copied: each copy would close it again.
  int fd;
  ~FileCloser() { ::close(fd); }
};

// A missing member and one that isn't a string both give none, so odd details are left out of a
// row instead of failing the listing.
std::optional<std::string> TextMember(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Result<std::string> ReadScriptFile(const std::filesystem::path& path) {
  const std::string ext = file_extension_lower(path);
  if (std::find(kScriptExtensions.begin(), kScriptExtensions.end(), ext) ==
      kScriptExtensions.end()) {
    return Fail(
        fmt::format("unsupported script file type: .{} (expected txt, md, srt, text)", ext));
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return Fail(fmt::format("could not open script: {}", OsErrorText(errno)));
  }
  // stat follows symbolic links, so a link to a regular file passes, while a folder, FIFO or
  // device is turned down.
  if (!S_ISREG(info.st_mode)) return Fail("not a file");
  if (static_cast<std::uint64_t>(info.st_size) > kScriptSizeLimit) {
    return Fail(TooLargeText(static_cast<std::uint64_t>(info.st_size)));
  }
  // The path may have changed since the look above (a file still being
  // written, or a FIFO or device put in its place): the open file is checked
  // again and read only up to one byte past the limit.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // O_NONBLOCK keeps the open from waiting for a writer when the path has become a FIFO; the kind
  // check on the descriptor below then turns it down.
  if (fd < 0) return Fail(fmt::format("could not read script: {}", OsErrorText(errno)));
  FileCloser closer{fd};
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    return Fail(fmt::format("could not read script: {}", OsErrorText(errno)));
  }
  if (!S_ISREG(opened.st_mode)) return Fail("not a file");
  std::string bytes;
  std::array<char, 65536> buffer;
  while (bytes.size() <= kScriptSizeLimit) {
    // The request shrinks near the end, so `bytes` can reach the limit plus one byte at most. That
    // extra byte tells a file that is too large from one exactly at the limit, which ends with a
    // read of 0.
    const std::size_t wanted =
        std::min<std::size_t>(buffer.size(), kScriptSizeLimit + 1 - bytes.size());
    const ssize_t got = ::read(fd, buffer.data(), wanted);
    if (got < 0) {
      // A signal broke in before anything was read, so the same read is simply tried again.
      if (errno == EINTR) continue;
      return Fail(fmt::format("could not read script: {}", OsErrorText(errno)));
    }
    if (got == 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(got));
  }
  if (bytes.size() > kScriptSizeLimit) {
    // Reading stopped one byte past the limit, so the size from fstat is usually the truer one;
    // the larger of the two is used in case the file grew after that look.
    return Fail(TooLargeText(
        std::max<std::uint64_t>(static_cast<std::uint64_t>(opened.st_size), bytes.size())));
  }
  // A byte order mark is itself valid UTF-8, so it passes this test and is cut off below, repeated
  // marks included.
  if (!IsValidUtf8(bytes)) return Fail("script is not valid UTF-8 text");
  std::string_view text = bytes;
  while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  return std::string(text);
}

std::string ModelSizeText(std::uint64_t bytes) {
  // Units go in steps of 1024: 4'831'838'208 bytes gives "4.5 GB", while 524'812'288 bytes is
  // below 1 GB and gives "500.5 MB".
  const double gib = static_cast<double>(bytes) / static_cast<double>(kGiB);
  if (gib >= 1) return FixedText(gib, 1) + " GB";
  return ShortestText(static_cast<double>(bytes) / static_cast<double>(kMiB)) + " MB";
}

Result<Json> ListOllamaModels(const AppContext& app) {
  const std::string base = ollama_base_url(app);
  HttpClient client = TRY(http_client(app.environment.certificates, 10));
  HttpResult<HttpResponse> answer = client.Send(HttpRequest::Get(base + "/api/tags"),
                                                CancelToken::Never(), JsonAnswerCap("ollama"));
  if (!answer) {
    // An answer that was refused still shows that the server is running, so its own message is
    // passed on instead of the advice to start Ollama.
    if (AnswerRefused(answer.error())) return Fail(answer.error().message);
    return Fail(fmt::format("ollama is not reachable at {} — start Ollama first ({})", base,
                            error_chain_text(answer.error())));
  }
  const std::string body = LossyUtf8(answer->body);
  if (!answer->IsSuccess()) {
    return Fail(fmt::format("ollama returned {}: {}", answer->status, TakeChars(body, 300)));
  }
  Result<Json> parsed = ParseJson(body);
  if (!parsed) return Fail(fmt::format("ollama models parse failed: {}", parsed.error().message));
  std::vector<ModelOption> rows;
  const Json* models = nullptr;
  // JSON without a "models" list leaves the pointer null, which ends in the same sentence as an
  // empty list.
  if (parsed->is_object()) {
    auto it = parsed->find("models");
    if (it != parsed->end() && it->is_array()) models = &*it;
  }
  if (models != nullptr) {
    for (const Json& entry : *models) {
      if (!entry.is_object()) continue;
      // A "model" key that is present decides alone.
      const Json* name_value = nullptr;
      if (auto it = entry.find("model"); it != entry.end()) {
        name_value = &*it;
      } else if (auto named = entry.find("name"); named != entry.end()) {
        name_value = &*named;
      }
      // An entry whose "model" is null or empty is skipped even when its "name" is filled, because
      // "name" is looked at only when "model" is absent.
      if (name_value == nullptr || !name_value->is_string() ||
          name_value->get_ref<const std::string&>().empty()) {
        continue;
      }
      const std::string& name = name_value->get_ref<const std::string&>();
      std::vector<std::string> parts;
      if (auto details = entry.find("details"); details != entry.end() && details->is_object()) {
        if (auto size = TextMember(*details, "parameter_size")) parts.push_back(*size);
        if (auto level = TextMember(*details, "quantization_level")) parts.push_back(*level);
      }
      // Only an unsigned whole number counts as a size; a negative, fractional or text value just
      // leaves that part out.
      if (auto size = entry.find("size"); size != entry.end() && size->is_number_unsigned()) {
        parts.push_back(ModelSizeText(size->get<std::uint64_t>()));
      }
      std::string description;
      for (const std::string& part : parts) {
        // Compares addresses, not text, so the separator goes before each part but the first even
        // when the first is an empty string. A full row reads like "7B · Q4_0 · 3.8 GB".
        if (!description.empty() || &part != &parts.front()) description += " · ";
        description += part;
      }
      rows.push_back(model_option(name, name, description));
    }
  }
  if (rows.empty()) {
    return Fail("ollama is running but has nothing pulled — run `ollama pull <model>` first");
  }
  // Labels compare byte by byte, so capitals sort before small letters; rows with equal labels
  // keep the server's order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ModelOption& a, const ModelOption& b) { return a.label < b.label; });
  return model_options_to_json(std::move(rows));
}

}  // namespace rb
