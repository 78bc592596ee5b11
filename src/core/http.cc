/*
 * Sends HTTP requests through libcurl and turns what comes back into heads, bodies or typed
 * errors. Stream is the core: it sets up the client's one transfer handle, drives it through a
 * multi handle, and lets the header, body and progress callbacks record their findings in a
 * Transfer on its stack. ReceiveAnswer and ReceiveAnswerToFile supply receivers that gather the
 * body in memory or in a scratch file, and Send, the job submit and the downloads build on them or
 * on Stream itself. Callbacks can only tell curl to stop, so the reason is left in flags that are
 * read once the transfer has ended. A client carries one request at a time, because each call
 * resets and reuses the same handle.
 */
#include "core/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "core/command.h"
#include "core/process.h"
#include "core/retry.h"
#include "core/text.h"

namespace rb {
namespace {

// Used when the client's options name no limit of their own.
constexpr long kMaxRedirects = 10;
// Only these may be fetched, on the first request and on every redirect: a
// hostile answer must not steer us to file:// or any other protocol.
constexpr const char* kAllowedProtocols = "http,https";

// Returns a view into `text`, so it lives no longer than the caller's buffer. CR and LF count as
// space, which is why the blank line ending a head, "\r\n", comes out empty and OnHeaderLine can
// recognise it.
std::string_view TrimHeaderSpace(std::string_view text) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// libcurl sets itself up on the first transfer handle, under a lock of its
// own from 7.84 on, so the program keeps no once-flag of its own for it.
static_assert(LIBCURL_VERSION_NUM >= 0x075400, "libcurl 7.84 or later initialises thread-safely");

// The deleters free curl's lists on every early return of Stream as well as at its end.
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Hands curl the next piece of a file body.
std::size_t ReadBodyFile(char* buffer, std::size_t size, std::size_t count, void* file) {
  // fread answers 0 both at the end of the file and on a read error. Only ferror tells them apart,
  // and without the abort a failed read would look to curl like the end of the body.
  const std::size_t read = std::fread(buffer, size, count, static_cast<std::FILE*>(file));
  if (read == 0 && std::ferror(static_cast<std::FILE*>(file))) return CURL_READFUNC_ABORT;
  return read;
}

// One transfer's progress through curl's callbacks.
struct Transfer {
  // Borrowed from Stream's arguments and client; curl's callbacks run only while Stream is driving
  // the transfer, so these stay valid for them.
  const HttpReceiver* receiver = nullptr;
  const CancelToken* cancel = nullptr;
  CURL* easy = nullptr;
  // The answer's cap: bytes of the body taken so far, and whether the answer
  // passed it (by its stated length or by its body).
  std::uint64_t cap_bytes = 0;
  bool head_states_length = true;  // false for a HEAD request, which has no body
  // Never exceeds cap_bytes, which keeps the subtraction in OnBodyBytes from wrapping round.
  std::uint64_t received = 0;
  bool too_large = false;
  HttpHead head;           // of the answer whose header lines are arriving
  // Set once by DeliverHead. It switches the running watch from head to stall, marks later header
  // lines as trailers and keeps a head from being delivered twice.
  bool head_delivered = false;
  // Whether the answer now arriving named a non-empty Location; cleared at each status line, as a
  // redirect chain brings several heads.
  bool location_seen = false;
  // Lets Stream tell a stop asked for by on_head or on_chunk from a real write error, since curl
  // reports both alike.
  bool stopped_by_receiver = false;
  // Redirects that change scheme, host or port are answers, not followed.
  bool same_origin_redirects_only = false;
  // The final answer names a Location that curl would follow although we do
  // not: the transfer ends after its head.
  bool ended_after_head = false;
  // The head and stall watches: when the request was sent, when the last
  // sign of life (the head, a body piece) came, and which watch ended it.
  std::optional<std::chrono::milliseconds> head_timeout;
  std::optional<std::chrono::milliseconds> stall_timeout;
  // Set once, just before the transfer is first driven, so the head's time limit also covers name
  // lookup, connecting and any redirects followed.
  std::chrono::steady_clock::time_point sent_at;
  std::chrono::steady_clock::time_point alive_at;
  // Stays set once a watch has run out, so later calls of WatchRanOut keep answering true.
  std::optional<HttpErrorKind> watch_fired;

  // The watch that is running (the head's until it came, then the stall's):
  // when it runs out and what it then reports; none when it is not set.
  struct Watch {
    std::chrono::steady_clock::time_point runs_out;
    HttpErrorKind kind;
  };
  // At most one watch runs at a time. Before the head a stall limit alone gives none, and after
  // the head the head's limit no longer counts.
  std::optional<Watch> RunningWatch() const {
    if (!head_delivered) {
      if (head_timeout) return Watch{sent_at + *head_timeout, HttpErrorKind::kHeadTimeout};
    } else if (stall_timeout) {
      return Watch{alive_at + *stall_timeout, HttpErrorKind::kStalled};
    }
    return std::nullopt;
  }

  // Whether the watch that is running has run out at `now`; notes which.
  bool WatchRanOut(std::chrono::steady_clock::time_point now) {
    // Strictly later than the deadline: at the exact moment it runs out the watch has not fired
    // yet, which PollWaitMs allows for.
    if (const std::optional<Watch> watch = RunningWatch(); watch && now > watch->runs_out) {
      watch_fired = watch->kind;
    }
    return watch_fired.has_value();
  }

  // How long the transfer may sleep waiting for its sockets: a second, or
  // less when the running watch runs out sooner, so it ends on time.
  int PollWaitMs(std::chrono::steady_clock::time_point now) const {
    using Duration = std::chrono::steady_clock::duration;
    // With 250.4 ms left this rounds up to 251 and adds 1, giving 252, so the wake-up falls after
    // the deadline and WatchRanOut sees it. A deadline already past gives a negative number,
    // raised to 1; with no watch set, 1001 is cut to 1000.
    Duration left = std::chrono::seconds(1);
    if (const std::optional<Watch> watch = RunningWatch()) left = std::min<Duration>(left, watch->runs_out - now);
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count() + 1;
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(ms, 1, 1000));
  }

  // Hands the finished head to the receiver and applies the stated length to the cap. False means
  // the transfer must stop, with stopped_by_receiver or too_large telling why; the calling
  // callback passes that on to curl through its return value.
  bool DeliverHead() {
    head_delivered = true;
    alive_at = std::chrono::steady_clock::now();
    // curl reports -1 when the answer states no length, and content_length is then left unset.
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0) {
      head.content_length = static_cast<std::uint64_t>(length);
    }
    // The receiver is asked before the cap is checked, so a receiver with its own idea of the size
    // or status gets to word the refusal first.
    if (receiver->on_head && !receiver->on_head(head)) {
      stopped_by_receiver = true;
      return false;
    }
    // A HEAD answer may state the length of a body that never comes, so its length does not count
    // against the cap.
    if (head_states_length && head.content_length && *head.content_length > cap_bytes) {
      too_large = true;
      return false;
    }
    return true;
  }
};

bool IsFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What two URLs must share for a credential sent in a header to go along on a redirect. Compared
// as text, which works because OriginOf lower-cases the parts and fills in the port.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

// The scheme, host and port (the scheme's default when none is written) of
// the URL held in `url`, lower-cased; none when a part can't be read.
std::optional<Origin> OriginOf(CURLU* url) {
  Origin origin;
  const std::pair<CURLUPart, std::string*> parts[] = {
      {CURLUPART_SCHEME, &origin.scheme}, {CURLUPART_HOST, &origin.host}, {CURLUPART_PORT, &origin.port}};
  for (const auto& [part, out] : parts) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) != CURLUE_OK) {
      return std::nullopt;
    }
    *out = text;
    // curl allocates the text, so it is copied first and then given back through curl's own free.
    curl_free(text);
    *out = AsciiLower(*out);
  }
  return origin;
}

// Whether the Location of the answer in `transfer` points at another scheme,
// host or port than the URL being fetched. Anything that can't be read counts
// as leaving.
bool LeavesOrigin(const Transfer& transfer) {
  const std::string* location = FindHeader(transfer.head.headers, "location");
  char* current = nullptr;
  if (location == nullptr ||
      curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK ||
      current == nullptr) {
    return true;
  }
  CURLU* url = curl_url();
  if (url == nullptr) return true;
  // Starts as leaving, so a URL that cannot be parsed at either step keeps that answer.
  bool leaves = true;
  if (curl_url_set(url, CURLUPART_URL, current, 0) == CURLUE_OK) {
    const auto from = OriginOf(url);
    // Setting a relative Location resolves it against the current URL.
    if (from && curl_url_set(url, CURLUPART_URL, location->c_str(), 0) == CURLUE_OK) {
      const auto to = OriginOf(url);
      leaves = !to || *to != *from;
    }
  }
  curl_url_cleanup(url);
  return leaves;
}

// curl calls this once for each header line, with the status line and the closing blank line
// included. Returning any number but the line's length makes curl end the transfer; the text is
// not null-terminated, hence the view.
size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  const std::string_view line(data, bytes);
  if (line.starts_with("HTTP/")) {
    // A new answer begins: an interim one, a redirect or the final one.
    transfer->head = HttpHead{};
    transfer->location_seen = false;
    const size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      int status = 0;
      // Reads the digits after the first space: "HTTP/1.1 404 Not Found" gives 404, and "HTTP/2
      // 200" works the same. The limit at 999 stops a long run of digits from overflowing the int.
      for (size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        status = status * 10 + (line[i] - '0');
        if (status > 999) break;
      }
      transfer->head.status = status;
    }
    return bytes;
  }
  if (TrimHeaderSpace(line).empty()) {
    // The end of one answer's head. Interim answers and redirects that curl
    // follows are not the answer the caller waits for.
    const int status = transfer->head.status;
    const bool interim = status >= 100 && status <= 199;
    bool redirect = IsFollowedRedirect(status) && transfer->location_seen;
    // Only requests marked as carrying a credential in a header are held to their origin; for
    // others curl follows the redirect wherever the allowed protocols permit.
    if (redirect && transfer->same_origin_redirects_only && LeavesOrigin(*transfer)) {
      redirect = false;  // the 3xx itself is the answer
    }
    // Returning the full length lets curl go on to the next answer. The last condition covers the
    // blank line that ends trailers, which must not deliver the head again.
    if (interim || redirect || transfer->head_delivered) return bytes;
    if (!transfer->DeliverHead()) return 0;
    // curl follows every 3xx that names a Location; the others (300, 304,
    // 305, 306) are the answer, so stop it before it goes on.
    if (transfer->location_seen) {
      transfer->ended_after_head = true;
      return 0;
    }
    return bytes;
  }
  if (transfer->head_delivered) return bytes;  // trailers
  const size_t colon = line.find(':');
  // A line without a colon is skipped rather than failing the answer.
  if (colon == std::string_view::npos) return bytes;
  std::string name = AsciiLower(TrimHeaderSpace(line.substr(0, colon)));
  std::string value(TrimHeaderSpace(line.substr(colon + 1)));
  if (name == "location" && !value.empty()) transfer->location_seen = true;
  // Repeated headers are kept as separate entries in the order they came; names are stored in
  // lower case.
  transfer->head.headers.emplace_back(std::move(name), std::move(value));
  return bytes;
}

// Takes one piece of the body: counts it against the cap, then passes it to the receiver. The view
// handed on is valid only during the call, so a receiver must copy what it keeps.
size_t OnBodyBytes(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  // A body piece can come before any head was delivered, and the receiver is still promised the
  // head first.
  if (!transfer->head_delivered && !transfer->DeliverHead()) return CURL_WRITEFUNC_ERROR;
  transfer->alive_at = std::chrono::steady_clock::now();
  // Written as a comparison with the room left, so the sum cannot overflow. With a cap of 100 and
  // 90 received, a piece of 20 exceeds the 10 left and is refused whole; a piece of 10 still fits.
  if (bytes > transfer->cap_bytes - transfer->received) {
    transfer->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  transfer->received += bytes;
  if (transfer->receiver->on_chunk &&
      !transfer->receiver->on_chunk(std::string_view(data, bytes))) {
    transfer->stopped_by_receiver = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return bytes;
}

// A non-zero answer makes curl end the transfer with CURLE_ABORTED_BY_CALLBACK. Both a cancel and
// a watch that ran out end it this way, and watch_fired tells them apart afterwards.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->cancel->IsCancelled()) return 1;
  return transfer->WatchRanOut(std::chrono::steady_clock::now()) ? 1 : 0;
}

// `detail` is curl's own error text, which may be blank; it is kept as a cause only when something
// is left after trimming.
HttpError MakeError(HttpErrorKind kind, std::string message, std::string_view detail) {
  HttpError error{kind, std::move(message), {}};
  detail = TrimHeaderSpace(detail);
  if (!detail.empty()) error.causes.emplace_back(detail);
  return error;
}

HttpError CancelledError() {
  return HttpError{HttpErrorKind::kCancelled, "cancelled", {}};
}

// A CR or LF inside a header would end its line and begin another. Tab is allowed, and the cast to
// unsigned lets bytes from 0x80 up, such as UTF-8 text, pass instead of counting as negative.
bool HoldsControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

// The name is checked before the value, so the second message can print it. The value itself is
// never put in the message.
std::optional<HttpError> CheckHeaderLines(const HttpHeaders& headers) {
  for (const auto& [name, value] : headers) {
    if (HoldsControlCharacter(name)) {
      return HttpError{HttpErrorKind::kInvalidRequest, "a header name holds a control character", {}};
    }
    if (HoldsControlCharacter(value)) {
      return HttpError{HttpErrorKind::kInvalidRequest,
                       fmt::format("the {} header holds a control character", name),
                       {}};
    }
  }
  return std::nullopt;
}

}  // namespace

// Gives the first match when a header is repeated, or null when there is none. The pointer goes
// into `headers` and is lost when that list changes.
const std::string* FindHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoringAsciiCase(key, name)) return &value;
  }
  return nullptr;
}

MultipartPart MultipartPart::Field(std::string name, std::string value) {
  MultipartPart part;
  part.name = std::move(name);
  part.data = std::move(value);
  return part;
}

// Only the path is noted here; the file is read when Stream sends the request, so it must still
// exist then.
MultipartPart MultipartPart::File(std::string name, std::filesystem::path file,
                                  std::string content_type) {
  MultipartPart part;
  part.name = std::move(name);
  part.file = std::move(file);
  part.content_type = std::move(content_type);
  return part;
}

HttpRequest HttpRequest::Get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

HttpRequest HttpRequest::PostJson(std::string url, const Json& body) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = WriteJsonCompact(body);
  return request;
}

HttpRequest HttpRequest::PostForm(std::string url, std::string encoded_form) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body = std::move(encoded_form);
  return request;
}

// No Content-Type is set here, because curl writes it together with the boundary it chooses for
// the parts.
HttpRequest HttpRequest::PostMultipart(std::string url, std::vector<MultipartPart> parts) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.multipart = std::move(parts);
  return request;
}

// Adds without replacing: calling it twice with one name sends both lines. The overload for
// temporaries below returns an rvalue, so a chain starting at Get or PostJson can be moved out
// without a copy.
HttpRequest& HttpRequest::WithHeader(std::string name, std::string value) & {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

HttpRequest&& HttpRequest::WithHeader(std::string name, std::string value) && {
  headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}

// Owns both curl handles. Held through a pointer, so moving an HttpClient leaves the handles where
// they are; a client that was moved from has none and must not send.
struct HttpClient::Handles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  HttpClientOptions options;

  // The transfer handle goes before its group. Stream has already taken it out of the group by the
  // time it returns.
  ~Handles() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

HttpClient::HttpClient(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

// The struct owns each handle as soon as it is made, so a failure to create the second one frees
// the first.
Result<HttpClient> HttpClient::Make(HttpClientOptions options) {
  auto handles = std::make_unique<Handles>();
  handles->easy = curl_easy_init();
  if (!handles->easy) return Fail("http client error: could not create a transfer handle");
  handles->multi = curl_multi_init();
  if (!handles->multi) return Fail("http client error: could not create a transfer group");
  handles->options = std::move(options);
  return HttpClient(std::move(handles));
}

// Drops whatever part of the answer had arrived when the transfer failed; a caller that needs the
// head or partial body beside the error uses ReceiveAnswer.
HttpResult<HttpResponse> HttpClient::Send(const HttpRequest& request, const CancelToken& cancel,
                                          const AnswerCap& cap) {
  ReceivedAnswer answer = ReceiveAnswer(*this, request, cancel, cap);
  if (answer.error) return std::unexpected(std::move(*answer.error));
  return std::move(answer.response);
}

// Sends the request and passes the answer to `receiver` piece by piece, returning the final head.
// An HTTP status such as 404 is still a success here; errors cover only the transfer itself. It
// blocks until the end, a cancel, a time limit or a refusal, and the receiver runs on this same
// thread.
HttpResult<HttpHead> HttpClient::Stream(const HttpRequest& request, const CancelToken& cancel,
                                        const AnswerCap& cap, const HttpReceiver& receiver) {
  if (cancel.IsCancelled()) return std::unexpected(CancelledError());
  if (std::optional<HttpError> refused = CheckHeaderLines(request.headers)) {
    return std::unexpected(std::move(*refused));
  }
  CURL* easy = handles_->easy;
  CURLM* multi = handles_->multi;
  curl_easy_reset(easy);  // keeps the connections this client has open

  Transfer transfer;
  transfer.receiver = &receiver;
  transfer.cancel = &cancel;
  transfer.easy = easy;
  transfer.cap_bytes = cap.bytes;
  transfer.head_states_length = request.method != "HEAD";
  transfer.same_origin_redirects_only = request.credential_in_header;
  char error_text[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, handles_->options.max_redirects.value_or(kMaxRedirects));
  // Keeps curl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeaderLine);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBodyBytes);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  // curl calls the progress function only when this is switched off, and without it a cancel or
  // watch would be noticed only between the rounds of the loop below.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
  const HttpClientOptions& options = handles_->options;
  if (!options.user_agent.empty()) {
    curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
  }
  if (options.timeout) {
    // curl reads 0 as no limit at all, so a limit of zero or less becomes 1 ms; the upper bound
    // keeps the value within a long.
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(options.timeout->count(), 1,
                                                               LONG_MAX);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  }
  if (options.connect_timeout) {
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(options.connect_timeout->count(), 1,
                                                               LONG_MAX);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ms));
  }
  transfer.head_timeout = options.head_timeout;
  transfer.stall_timeout = options.stall_timeout;
  const CertificateLocations& certificates = options.certificates;
  // An unset location leaves curl's built-in choice of certificates in place.
  if (!certificates.file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, certificates.file.c_str());
  if (!certificates.dir.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, certificates.dir.c_str());

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  const auto add_header = [&header_list](const std::string& line) {
    // For a list that already has entries, append returns the same head pointer. The old owner
    // must let go first, or reset would free the list it is about to hold.
    curl_slist* grown = curl_slist_append(header_list.get(), line.c_str());
    if (grown) {
      (void)header_list.release();
      header_list.reset(grown);
    }
  };
  for (const auto& [name, value] : request.headers) {
    // "Name;" is curl's way of sending a header with an empty value.
    add_header(value.empty() ? name + ";" : name + ": " + value);
  }
  // A name with a colon and nothing after it tells curl to leave out a header it would add by
  // itself.
  add_header("Expect:");  // no 100-continue round trip before large bodies
  // Multipart bodies are not covered, since curl's own Content-Type carries the boundary the
  // service needs to split the parts.
  if ((!request.body.empty() || !request.body_file.empty()) && !FindHeader(request.headers, "content-type")) {
    add_header("Content-Type:");  // curl would otherwise claim a form
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list.get());

  // Declared out here because curl reads the file and the parts while the transfer runs; inside
  // the branches they would be gone before the first byte was sent.
  std::unique_ptr<std::FILE, FileCloser> body_file;
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  // When a request fills in more than one kind of body, parts win over the plain body, and the
  // plain body wins over the file.
  if (!request.body_file.empty() && request.body.empty() && request.multipart.empty()) {
    body_file.reset(std::fopen(request.body_file.c_str(), "rbe"));
    // The size is taken from the open descriptor, so it belongs to the very file that will be
    // read, and it lets the request state its length.
    struct stat info {};
    if (!body_file || ::fstat(::fileno(body_file.get()), &info) != 0) {
      return std::unexpected(HttpError{HttpErrorKind::kInvalidRequest,
                                       "could not open the body file: " + OsErrorText(errno), {}});
    }
    // Every request with a body uses curl's POST handling; another method, PUT say, only replaces
    // the word on the request line.
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &ReadBodyFile);
    curl_easy_setopt(easy, CURLOPT_READDATA, body_file.get());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(info.st_size));
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (!request.multipart.empty()) {
    mime.reset(curl_mime_init(easy));
    for (const MultipartPart& part : request.multipart) {
      curl_mimepart* field = curl_mime_addpart(mime.get());
      curl_mime_name(field, part.name.c_str());
      if (!part.file.empty()) {
        curl_mime_filedata(field, part.file.c_str());
      } else {
        // The length is passed along, so data holding zero bytes is sent whole.
        curl_mime_data(field, part.data.data(), part.data.size());
      }
      if (!part.filename.empty()) curl_mime_filename(field, part.filename.c_str());
      if (!part.content_type.empty()) curl_mime_type(field, part.content_type.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime.get());
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (!request.body.empty() || request.method == "POST") {
    // The size is set explicitly, so curl does not stop at the first zero byte. An empty POST also
    // comes this way and is sent with a length of 0. curl does not copy the body, so `request`
    // must stay unchanged until the transfer ends.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "HEAD") {
    // Tells curl that no body follows. Merely renaming the method to HEAD would leave it waiting
    // for the stated length.
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  // The multi interface lets a cancel wake the transfer at once instead of at
  // curl's next progress tick.
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    return std::unexpected(
        HttpError{HttpErrorKind::kTransport, "could not start the transfer", {}});
  }
  // Stays OK when the loop is left early, as curl then queues no final result; the flags below
  // tell those endings apart.
  CURLcode result = CURLE_OK;
  bool cancelled = false;
  transfer.sent_at = std::chrono::steady_clock::now();
  std::optional<HttpError> group_error;
  {
    // A wake-up that comes before the poll starts ends the next poll at once, so a cancel between
    // the check and the poll is not slept through. The block ends the callback's life before the
    // handles are touched again.
    CancelCallback wake(cancel, [multi] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      CURLMcode code = curl_multi_perform(multi, &running);
      // Looked at before the cancel, so a transfer that completed in this round is not turned into
      // a cancelled one here.
      if (code == CURLM_OK && running == 0) break;
      if (code == CURLM_OK && cancel.IsCancelled()) {
        cancelled = true;
        break;
      }
      // curl reports progress only when it is driven, so a watch that ran
      // out while the sockets were quiet is seen here.
      if (code == CURLM_OK && transfer.WatchRanOut(std::chrono::steady_clock::now())) break;
      if (code == CURLM_OK) {
        code = curl_multi_poll(multi, nullptr, 0,
                               transfer.PollWaitMs(std::chrono::steady_clock::now()), nullptr);
      }
      if (code != CURLM_OK) {
        group_error = HttpError{HttpErrorKind::kTransport, curl_multi_strerror(code), {}};
        break;
      }
    }
  }
  int queued = 0;
  // The result is copied out before the handle leaves the group, since curl's message does not
  // outlive that removal.
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
  }
  // Each way out of the loop passes here. The handle has to leave the group, or the next Stream
  // could not add it again.
  curl_multi_remove_handle(multi, easy);

  if (transfer.watch_fired && !cancel.IsCancelled()) {
    return std::unexpected(HttpError{*transfer.watch_fired,
                                     *transfer.watch_fired == HttpErrorKind::kStalled
                                         ? "no data came for too long"
                                         : "the answer did not come in time",
                                     {}});
  }
  // OnProgress aborts for a cancel or a watch, and the watch was answered above, so an abort that
  // gets here is a cancel.
  if (cancelled || result == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(CancelledError());
  if (group_error) return std::unexpected(std::move(*group_error));
  // These flags are read before `result`, because a stop from a callback shows there only as a
  // general write error.
  if (transfer.too_large) {
    return std::unexpected(HttpError{HttpErrorKind::kTooLarge, AnswerTooLargeText(cap), {}});
  }
  if (transfer.stopped_by_receiver) {
    return std::unexpected(
        HttpError{HttpErrorKind::kStoppedByReceiver, "the transfer was stopped", {}});
  }
  if (transfer.ended_after_head) return std::move(transfer.head);
  if (result != CURLE_OK) {
    HttpErrorKind kind = HttpErrorKind::kTransport;
    switch (result) {
      case CURLE_OPERATION_TIMEDOUT: {
        // Without a connection the time that ran out was the set-up's.
        curl_off_t connected = 0;
        const bool never_connected =
            curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected) == CURLE_OK && connected == 0;
        kind = options.connect_timeout && never_connected ? HttpErrorKind::kConnectTimeout
                                                          : HttpErrorKind::kTimeout;
        break;
      }
      case CURLE_TOO_MANY_REDIRECTS:
        kind = HttpErrorKind::kTooManyRedirects;
        break;
      // Nothing reached the service: sending again cannot make it act twice.
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_CONNECT:
      case CURLE_SSL_CONNECT_ERROR:
        kind = HttpErrorKind::kConnect;
        break;
      default:
        break;
    }
    return std::unexpected(MakeError(kind, curl_easy_strerror(result), error_text));
  }
  // The transfer may finish well without a callback having delivered the head. Doing it here gives
  // the receiver its head and runs the same length check.
  if (!transfer.head_delivered && !transfer.DeliverHead()) {
    if (transfer.too_large) {
      return std::unexpected(HttpError{HttpErrorKind::kTooLarge, AnswerTooLargeText(cap), {}});
    }
    return std::unexpected(
        HttpError{HttpErrorKind::kStoppedByReceiver, "the transfer was stopped", {}});
  }
  return std::move(transfer.head);
}

// A URL that cannot be read matches nothing, so two identical but unreadable texts answer false.
bool SameOrigin(std::string_view a, std::string_view b) {
  const auto origin = [](std::string_view text) -> std::optional<Origin> {
    CURLU* url = curl_url();
    if (url == nullptr) return std::nullopt;
    std::optional<Origin> found;
    if (curl_url_set(url, CURLUPART_URL, std::string(text).c_str(), 0) == CURLUE_OK) {
      found = OriginOf(url);
    }
    curl_url_cleanup(url);
    return found;
  };
  const auto first = origin(a);
  const auto second = origin(b);
  return first && second && *first == *second;
}

Result<HttpClient> http_client(const CertificateLocations& certificates,
                               std::uint64_t timeout_secs) {
  // Keeps the product below within a long, so a huge number of seconds becomes the longest limit
  // instead of overflowing. Zero does not mean unlimited: Stream raises it to 1 ms.
  constexpr std::uint64_t kMaxSecs = LONG_MAX / 1000;
  return HttpClient::Make(HttpClientOptions{
      .timeout = std::chrono::milliseconds(std::min(timeout_secs, kMaxSecs) * 1000),
      .user_agent = std::string(kUserAgent),
      .certificates = certificates,
  });
}

// Words a refused answer for the user. The statuses with a fixed sentence leave the body out; the
// rest quote its beginning.
std::string http_status_message(std::string_view service, int status, std::string_view body) {
  switch (status) {
    case 401:
    case 403:
      return fmt::format("{}: API key rejected ({})", service, status);
    case 402:
      return fmt::format("{}: out of credits", service);
    case 429:
      return fmt::format("{}: rate limited — slow down or retry later", service);
    default:
      break;
  }
  constexpr size_t kExcerptChars = 300;
  // The body may hold bytes that are not UTF-8, so it is repaired first; the count below relies on
  // that.
  const std::string text = LossyUtf8(body);
  // Count whole characters: a byte that is not a UTF-8 continuation starts one.
  size_t chars = 0;
  size_t end = 0;
  while (end < text.size()) {
    // Stops only in front of a byte that starts a character, so the cut never splits one: "é" is
    // two bytes, 0xC3 0xA9, and only the first is counted.
    if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80) {
      if (chars == kExcerptChars) break;
      ++chars;
    }
    ++end;
  }
  return fmt::format("{} returned {}: {}", service, status, std::string_view(text).substr(0, end));
}

// Joins the message and its causes, leaving out a text already told: a message "a" with causes "b"
// and "a" gives "a: b". The views point into `error`, which outlives them.
std::string error_chain_text(const HttpError& error) {
  std::vector<std::string_view> told{error.message};
  for (const std::string& cause : error.causes) {
    if (std::find(told.begin(), told.end(), cause) == told.end()) told.push_back(cause);
  }
  std::string text(told.front());
  for (size_t i = 1; i < told.size(); ++i) {
    text += ": ";
    text += told[i];
  }
  return text;
}

// Waits 2, 4, 8 and then 16 seconds for attempts 1, 2, 3 and 4, and stays at 16 from there;
// attempt 0 waits 2 as well. The answer is the sleeper's own.
bool retry_backoff(std::uint32_t attempt, const Sleeper& sleep) {
  const std::uint32_t power = attempt == 0 ? 1 : std::min<std::uint32_t>(attempt, 4);
  return sleep(std::chrono::seconds(1LL << power));
}

namespace {

// Notes the final answer's head in `answer`.
void TakeHead(ReceivedAnswer& answer, const HttpHead& head) {
  answer.head_seen = true;
  answer.response.status = head.status;
  answer.response.headers = head.headers;
}

}  // namespace

// Gathers the answer in memory. Error and response can both be filled: when the transfer breaks
// off after the head, the status, headers and the part of the body that came are still there, and
// head_seen says so.
ReceivedAnswer ReceiveAnswer(HttpClient& client, const HttpRequest& request,
                             const CancelToken& cancel, const AnswerCap& cap) {
  ReceivedAnswer answer;
  HttpReceiver receiver{
      .on_head =
          [&](const HttpHead& head) {
            TakeHead(answer, head);
            // Room for the whole body is taken at once, so it grows by no
            // copy: the stated length, else the cap. Room not yet written
            // takes no memory.
            const std::uint64_t room = std::min(head.content_length.value_or(cap.bytes), cap.bytes);
            answer.response.body.reserve(std::min(room, kJsonAnswerCap));
            return true;
          },
      .on_chunk =
          [&](std::string_view chunk) {
            answer.response.body.append(chunk);
            return true;
          },
  };
  auto head = client.Stream(request, cancel, cap, receiver);
  if (!head) {
    // Swapping with an empty string gives the memory back, which clearing the body would not.
    answer.error = std::move(head).error();
    // Nothing of a refused answer is kept.
    if (answer.error->kind == HttpErrorKind::kTooLarge) std::string().swap(answer.response.body);
  }
  return answer;
}

// Appends a successful body to `file` and keeps any other body in memory, so a service's error
// text never ends up among the file's data. Bytes appended before a failure stay in the file.
ReceivedAnswer ReceiveAnswerToFile(HttpClient& client, const HttpRequest& request,
                                   const CancelToken& cancel, const AnswerCap& cap,
                                   ScratchFile& file) {
  ReceivedAnswer answer;
  const AnswerCap refusal_cap = JsonAnswerCap(cap.service);
  // The cap is for the whole file, including what it held before this request.
  const std::uint64_t kept_before = file.size();
  std::optional<HttpError> refused;
  HttpReceiver receiver{
      .on_head =
          [&](const HttpHead& head) {
            TakeHead(answer, head);
            const bool to_file = answer.response.IsSuccess();
            const AnswerCap& limit = to_file ? cap : refusal_cap;
            // With 40 bytes already kept and a cap of 100, a success may state up to 60; a file
            // already at its cap leaves 0. A refusal body is measured against its own cap,
            // whatever the file holds.
            const std::uint64_t room = to_file && kept_before < cap.bytes ? cap.bytes - kept_before
                                       : to_file                          ? 0
                                                                          : refusal_cap.bytes;
            if (head.content_length && *head.content_length > room) {
              refused = HttpError{HttpErrorKind::kTooLarge, AnswerTooLargeText(limit), {}};
              return false;
            }
            return true;
          },
      .on_chunk =
          [&](std::string_view chunk) {
            if (!answer.response.IsSuccess()) {
              // An answer need not state its length, so the size is checked again for each piece,
              // here and for the file below.
              if (answer.response.body.size() + chunk.size() > refusal_cap.bytes) {
                refused = HttpError{HttpErrorKind::kTooLarge, AnswerTooLargeText(refusal_cap), {}};
                return false;
              }
              answer.response.body.append(chunk);
              return true;
            }
            if (file.size() + chunk.size() > cap.bytes) {
              refused = HttpError{HttpErrorKind::kTooLarge, AnswerTooLargeText(cap), {}};
              return false;
            }
            if (Result<void> kept = file.Append(chunk); !kept) {
              refused =
                  HttpError{HttpErrorKind::kNotKept, AnswerNotKeptText(kept.error().message), {}};
              return false;
            }
            return true;
          },
  };
  // The receiver holds each kind of body to its own cap; the transfer's is
  // the larger of the two.
  const AnswerCap outer{cap.service, std::max(cap.bytes, refusal_cap.bytes)};
  auto head = client.Stream(request, cancel, outer, receiver);
  // Looked at first, because Stream knows only that the receiver stopped it, while `refused` holds
  // the actual reason.
  if (refused) {
    answer.error = std::move(refused);
  } else if (!head) {
    answer.error = std::move(head).error();
  }
  if (answer.error && answer.error->kind == HttpErrorKind::kTooLarge) {
    std::string().swap(answer.response.body);
  }
  return answer;
}

// Submits a job, trying again only where the service answered 429 or 503 or was not reached at
// all. Any other answer is returned whatever its status, for the caller to judge, and so is a 429
// or 503 on the last attempt.
Result<HttpResponse> send_job_submit(Clock& clock, const CancelToken& cancel, const JobSubmit& how,
                                     const std::function<Result<BuiltRequest>()>& build) {
  constexpr std::uint32_t kAttempts = 3;
  RetryLoop retry(clock, cancel);
  for (;;) {
    // False once the attempt number reaches kAttempts, which turns every retry below into a final
    // result.
    const bool again = retry.NextAttempt() < kAttempts;
    // Built anew for each attempt, client included; a failure to build ends the submit at once.
    BuiltRequest built = TRY(build());
    ReceivedAnswer answer =
        ReceiveAnswer(built.client, built.request, cancel, JsonAnswerCap(how.service));
    if (!answer.error) {
      const int status = answer.response.status;
      if (again && (status == 429 || status == 503)) {
        if (!retry.Backoff()) return Fail("cancelled");
        continue;
      }
      return std::move(answer.response);
    }
    const HttpError& error = *answer.error;
    if (error.kind == HttpErrorKind::kCancelled) return Fail("cancelled");
    // These messages already read as full sentences, so they get no further wording. Sending again
    // would not help and could start a second job.
    if (AnswerRefused(error)) return Fail(error.message);
    // Once a head has come the service has acted on the request, so a broken body is reported and
    // not retried.
    if (answer.head_seen && how.read_failure) {
      return Fail(RedactSecret(fmt::format("{}: {}", *how.read_failure, error_chain_text(error)), how.key));
    }
    if (again && error.kind == HttpErrorKind::kConnect) {
      if (!retry.Backoff()) return Fail("cancelled");
      continue;
    }
    // The request may have arrived before the time ran out, so it is not sent again and the user
    // is told to check first.
    if (error.kind == HttpErrorKind::kTimeout) {
      return Fail(fmt::format(
          "{0} got no answer in time. The job may still have been accepted — check your {0} history before "
          "retrying, or you may pay twice",
          how.service));
    }
    // The chain may quote text from curl, so the key is struck out before the message leaves.
    return Fail(RedactSecret(fmt::format("{} request failed: {}", how.service, error_chain_text(error)), how.key));
  }
}

// Whole megabytes, rounded down: a cap of 5,767,168 bytes (5.5 MB) is told as 5 MB.
std::string AnswerTooLargeText(const AnswerCap& cap) {
  return fmt::format("{}: the answer is larger than {} MB, too big to use", cap.service,
                     cap.bytes / (1024 * 1024));
}

std::string AnswerNotKeptText(std::string_view why) {
  return fmt::format("failed to keep the answer: {}", why);
}

// Tells an answer that did arrive but was turned down for its size or could not be stored from a
// transfer that failed.
bool AnswerRefused(const HttpError& error) {
  return error.kind == HttpErrorKind::kTooLarge || error.kind == HttpErrorKind::kNotKept;
}

std::string DownloadTooLargeText(std::uint64_t size_cap) {
  return fmt::format("the file is larger than {} MB, too big to use — pick another",
                     size_cap / (1024 * 1024));
}

// Judges a download by its head alone, before any body is taken; none means it may go on. An
// answer without a stated length passes, and the cap on the transfer then limits its body.
std::optional<std::string> DownloadHeadRefusal(const HttpHead& head, std::uint64_t size_cap) {
  if (head.status < 200 || head.status > 299) return fmt::format("download returned {}", head.status);
  if (head.content_length && *head.content_length > size_cap) return DownloadTooLargeText(size_cap);
  return std::nullopt;
}

// Fetches `url` into a scratch file, which disappears with its owner, so a failed download leaves
// nothing to tidy up.
Result<ScratchFile> download_file(const AppContext& app, std::string_view url,
                                  const CancelToken& cancel, std::uint64_t size_cap) {
  HttpClient client = TRY(http_client(app.environment.certificates, kDownloadTimeoutSecs));
  ScratchFile file = TRY(ScratchFile::Create(*app.folders));
  std::optional<std::string> refusal;
  bool head_seen = false;
  HttpReceiver receiver{
      .on_head =
          [&](const HttpHead& head) {
            head_seen = true;
            refusal = DownloadHeadRefusal(head, size_cap);
            return !refusal;
          },
      .on_chunk =
          [&](std::string_view chunk) {
            // Size is not checked here: Stream gets the same cap and refuses a piece too many
            // before it reaches this point.
            if (Result<void> kept = file.Append(chunk); !kept) {
              refusal = AnswerNotKeptText(kept.error().message);
              return false;
            }
            return true;
          },
  };
  auto head = client.Stream(HttpRequest::Get(std::string(url)), cancel,
                            AnswerCap{"download", size_cap}, receiver);
  if (head) return file;
  // The receiver's own reason comes first; the error from Stream would say only that the transfer
  // was stopped.
  if (refusal) return Fail(std::move(*refusal));
  const HttpError& error = head.error();
  if (error.kind == HttpErrorKind::kCancelled) return Fail("cancelled");
  if (error.kind == HttpErrorKind::kTooLarge) return Fail(DownloadTooLargeText(size_cap));
  const std::string cause = error_chain_text(error);
  // The head marks the border between a download that never began and one that broke off on the
  // way.
  return Fail(head_seen ? fmt::format("failed to read download: {}", cause)
                        : fmt::format("download failed: {}", cause));
}

// Goes through the scratch file and then reads it back, so the whole body is in memory only once
// it has arrived complete.
Result<std::string> download_bytes(const AppContext& app, std::string_view url,
                                   const CancelToken& cancel, std::uint64_t size_cap) {
  const ScratchFile file = TRY(download_file(app, url, cancel, size_cap));
  Result<std::string> bytes = file.ReadAll();
  if (!bytes) return Fail(fmt::format("failed to read download: {}", bytes.error().message));
  return bytes;
}

}  // namespace rb
