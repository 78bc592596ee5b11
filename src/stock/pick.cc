/*
 * Downloads a chosen stock file into a partial file beside its target, then lands it as the
 * scene's visual and describes it as JSON. The client drives two callbacks: the head callback vets
 * the answer and opens the file, and the chunk callback writes each piece and checks the pace.
 * Both report their reason through one shared refusal text, which is read after the stream ends
 * and outranks the client's own error. A guard removes the partial file on each failing path until
 * the landing has succeeded.
 */
#include "stock/pick.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "core/cancel.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/http.h"
#include "core/process.h"
#include "core/text.h"
#include "core/util.h"
#include "stock/provider_request.h"
#include "visuals/scene_files.h"

namespace rb {
namespace {

namespace fs = std::filesystem;

// The open partial file; closed when dropped.
class PartFile {
 public:
  PartFile() = default;
  // Not copyable, because two owners would close the same descriptor.
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() { Close(); }
  // Held while open, so the prune of another landing never takes a
  // download still running. Failure: the system's error text.
  Result<void> Open(const fs::path& path) {
    // O_TRUNC empties a leftover of the same name, so old bytes cannot trail a shorter download.
    fd_ = TRY(OpenHeldPartial(path, O_TRUNC));
    return Ok();
  }
  bool is_open() const { return fd_ >= 0; }
  Result<void> Write(std::string_view bytes) {
    // A write may take only part of the bytes, so the loop drops what was taken and goes on. An
    // interrupted write took nothing and is simply repeated.
    while (!bytes.empty()) {
      const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        return Fail(OsErrorText(errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return Ok();
  }
  // Syncs: the landing moves a file whose bytes are on disk. The file stays
  // open (held) until it has landed.
  Result<void> Finish() {
    if (::fsync(fd_) != 0) return Fail(OsErrorText(errno));
    return Ok();
  }
  void Close() {
    // The descriptor is set to -1 as it is closed, so a second Close, such as the destructor's,
    // does nothing.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

std::string SaveFailure(std::string_view why) { return fmt::format("failed to save download: {}", why); }

}  // namespace

const RecordSpec<StockPickRequest>& StockPickRequest::Spec() {
  // Built on the first call and shared afterwards; initialisation of a local static is
  // thread-safe.
  static const RecordSpec<StockPickRequest> spec("StockPickRequest", {
      Required("projectId", &StockPickRequest::projectId),
      Required("sceneId", &StockPickRequest::sceneId),
      Required("source", &StockPickRequest::source),
      Required("kind", &StockPickRequest::kind),
      Required("fullUrl", &StockPickRequest::fullUrl),
      Required("attribution", &StockPickRequest::attribution),
      Defaulted("license", &StockPickRequest::license),
      Defaulted("sourceUrl", &StockPickRequest::sourceUrl),
      Defaulted("jobTag", &StockPickRequest::jobTag),
  });
  return spec;
}

std::string stock_file_extension(std::string_view full_url, std::string_view kind) {
  // The query goes first, as it may hold slashes and dots of its own: "a/b.PNG?x=1/2.mp4" leaves
  // "b.PNG" after the slash cut, and then "png".
  std::string_view name = full_url.substr(0, full_url.find('?'));
  if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  std::string extension;
  // Searched only after the slash cut, so that a dot in the host or a folder is not taken for the
  // start of an extension.
  if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos) {
    extension = AsciiLower(name.substr(dot + 1));
  }
  const bool video = kind == "video";
  const auto found = media_kind_for_ext(extension);
  // An extension of the wrong media kind is replaced too: a ".mp4" address picked as an image is
  // stored as "jpg".
  if (found && *found == (video ? "video" : "image")) return extension;
  return video ? "mp4" : "jpg";
}

std::optional<std::string> stock_download_pace(std::uint64_t received, std::uint64_t elapsed_secs,
                                               const StockDownloadLimits& limits) {
  if (elapsed_secs >= limits.whole_secs) {
    return fmt::format("download too slow: still unfinished after {} min", limits.whole_secs / 60);
  }
  // The test for more than 0 keeps the division below valid when speed_from_secs is set to 0.
  if (elapsed_secs >= limits.speed_from_secs && elapsed_secs > 0) {
    // With the default limits, 2,000,000 bytes after 45 s average 44,444 bytes per second, which
    // is under 65,536 and reported as 43 KB/s. Exactly 65,536 passes.
    const std::uint64_t average = received / elapsed_secs;
    if (average < limits.min_bytes_per_sec) {
      return fmt::format("download too slow: {} KB/s", average / 1024);
    }
  }
  return std::nullopt;
}

Result<Json> download_stock_file(AppContext& app, const StockPickRequest& request,
                                 const CancelToken& cancel, const StockDownloadLimits& limits) {
  Clock& clock = *app.clock;
  const std::string extension = stock_file_extension(request.fullUrl, request.kind);
  // Settled before any request, so an error here ends the pick without touching the network.
  const VisualFilePath where =
      TRY(visual_file_path(app, request.projectId, request.sceneId, extension));

  HttpClientOptions options;
  options.user_agent = std::string(kUserAgent);
  options.connect_timeout = limits.connect;
  options.max_redirects = limits.max_redirects;
  options.head_timeout = limits.head;
  options.stall_timeout = limits.stall;
  options.certificates = app.environment.certificates;
  HttpClient client = TRY(HttpClient::Make(std::move(options)));

  fs::path part_path = where.path;
  part_path.replace_extension("part");
  // Declared before the file so that the file is closed before it is removed.
  TempFileGuard guard(part_path);
  PartFile file;
  // The callbacks below capture these locals by reference, so they have to outlive the Stream
  // call.
  std::uint64_t received = 0;
  std::chrono::steady_clock::time_point started;
  std::optional<std::string> refusal;
  bool head_seen = false;
  HttpReceiver receiver{
      .on_head =
          [&](const HttpHead& head) {
            head_seen = true;
            // Checked before the file is opened, so a refused answer creates no partial file.
            refusal = DownloadHeadRefusal(head, limits.size_cap);
            if (refusal) return false;
            if (auto opened = file.Open(part_path); !opened) {
              refusal = SaveFailure(opened.error().message);
              return false;
            }
            // Time counts from the head, so connecting and waiting for the first answer do not
            // lower the average speed or use up the whole-transfer limit.
            started = clock.SteadyNow();
            return true;
          },
      .on_chunk =
          [&](std::string_view piece) {
            received += piece.size();
            if (auto written = file.Write(piece); !written) {
              refusal = SaveFailure(written.error().message);
              return false;
            }
            const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
                clock.SteadyNow() - started);
            // Runs only when a piece arrives; a silent connection is left to the client's stall
            // timeout.
            refusal = stock_download_pace(received, static_cast<std::uint64_t>(elapsed.count()), limits);
            return !refusal;
          },
  };
  HttpRequest get = HttpRequest::Get(request.fullUrl).WithHeader("Accept", "*/*");
  auto head = client.Stream(get, cancel, AnswerCap{"download", limits.size_cap}, receiver);
  // Comes before the client's error, because a callback that stops the stream has the real reason
  // here.
  if (refusal) return Fail(*refusal);
  if (!head) {
    const HttpError& error = head.error();
    switch (error.kind) {
      case HttpErrorKind::kCancelled:
        return Fail("cancelled");
      case HttpErrorKind::kTooLarge:
        return Fail(DownloadTooLargeText(limits.size_cap));
      case HttpErrorKind::kHeadTimeout:
        return Fail("the file's host took too long to answer");
      case HttpErrorKind::kStalled:
        return Fail(fmt::format("download stalled: no data for {} s",
                                std::chrono::duration_cast<std::chrono::seconds>(limits.stall).count()));
      default:
        break;
    }
    const std::string chain = HttpErrorChainText(error, head_seen, request.fullUrl);
    // Whether the head arrived tells a transfer that broke midway from a request that got no
    // answer.
    return Fail(head_seen ? fmt::format("failed to read download: {}", chain)
                          : fmt::format("download failed: {}", chain));
  }
  // The head opens the file; a client that never handed it over still lands
  // an empty file rather than none.
  if (!file.is_open()) {
    if (auto opened = file.Open(part_path); !opened) return Fail(SaveFailure(opened.error().message));
  }
  if (auto finished = file.Finish(); !finished) return Fail(SaveFailure(finished.error().message));
  // The guard is still armed here, so a failed landing removes the partial file as well.
  const fs::path landed = TRY(LandSceneFile(app, request.projectId, request.sceneId, extension,
                                            LandHidden{part_path}, {}, "failed to save download: "));
  // Only a landed file ends the guard's duty; releasing earlier would leave the partial file
  // behind when landing fails.
  guard.Release();

  MediaItem item;
  item.kind = request.kind;
  item.source = request.source;
  item.path = PathText(landed);
  item.attribution = request.attribution;
  // An empty text is treated like an absent one, here and for the source address.
  if (request.license && !request.license->empty()) item.license = request.license;
  if (request.sourceUrl && !request.sourceUrl->empty()) item.source_url = request.sourceUrl;
  return MediaItemJson(item);
}

Result<Json> stock_pick(AppContext& app, const StockPickRequest& request,
                        const StockDownloadLimits& limits) {
  // The token made for the job tag is passed down into the stream, which is how cancelling the job
  // reaches a running transfer.
  return RaceCancelled(*app.cancels, request.jobTag, [&](const CancelToken& token) {
    return download_stock_file(app, request, token, limits);
  });
}

}  // namespace rb
