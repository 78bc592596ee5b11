// The shared HTTP client: libcurl made per operation, with the application's
// user agent and one whole-request time-out, plus the sentences that word a
// refused answer or a transport failure, the fixed back-off between attempts
// and a whole-body download with a size cap.
//
// Every exchange states the most of an answer's body it takes (AnswerCap):
// a service that answers more, whether it says so up front or sends an
// endless body, ends the exchange with one sentence naming the service and
// the limit, and nothing of the answer is kept. JSON answers are held in
// memory under kJsonAnswerCap; audio and pictures that are kept go to a
// scratch file as they arrive.
//
// A client belongs to the operation that made it and is dropped with it; there
// is no process-wide client. Every transfer, redirects included, may use only
// http and https, so an answer can never point us at a local file or another
// protocol. TLS is OpenSSL with the system CA store; SSL_CERT_FILE and
// SSL_CERT_DIR replace it when set.
//
// Thread contract: the free functions are thread-safe. An HttpClient is used by
// one thread at a time; different clients run in parallel.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel_token.h"
#include "core/clock.h"
#include "core/environment.h"
#include "core/error.h"
#include "core/files.h"
#include "core/json.h"

namespace rb {

struct AppContext;

inline constexpr std::string_view kUserAgent =
    "ReelBinder/4.5.0 (desktop video generator; stock media search)";
inline constexpr std::uint64_t kDownloadSizeCap = 67'108'864;  // 64 MiB
inline constexpr std::uint64_t kDownloadTimeoutSecs = 120;
// The most of a JSON answer (or of a refusal's text) held in memory.
inline constexpr std::uint64_t kJsonAnswerCap = 16 * 1024 * 1024;
// The most of an audio or picture answer kept in a scratch file, where no
// narrower limit applies to it.
inline constexpr std::uint64_t kMediaAnswerCap = 256 * 1024 * 1024;

// The most of an answer's body one exchange takes, and the service the
// sentence names when an answer passes it.
struct AnswerCap {
  std::string_view service;  // as the user knows it; it begins the sentence
  std::uint64_t bytes = 0;
};
inline AnswerCap JsonAnswerCap(std::string_view service) { return {service, kJsonAnswerCap}; }
inline AnswerCap MediaAnswerCap(std::string_view service) { return {service, kMediaAnswerCap}; }

// "{service}: the answer is larger than {} MB, too big to use", the limit in
// whole MiB.
std::string AnswerTooLargeText(const AnswerCap& cap);
// "failed to keep the answer: {}": an answer's scratch file could not be
// written, for the system's reason `why`.
std::string AnswerNotKeptText(std::string_view why);

// Header names and values in the order they were given or received. Names of
// received headers are in lower case.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The first value of `name` (compared without regard to ASCII case), or null.
const std::string* FindHeader(const HttpHeaders& headers, std::string_view name);

// One field of a multipart form.
struct MultipartPart {
  std::string name;
  std::string data;             // the content, unless `file` is set
  std::filesystem::path file;   // when set, the part streams this file
  std::string filename;         // optional; a file part defaults to its base name
  std::string content_type;     // optional

  static MultipartPart Field(std::string name, std::string value);
  static MultipartPart File(std::string name, std::filesystem::path file,
                            std::string content_type = "");
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;                      // sent as is when not empty
  // When set (and `body` and `multipart` are empty), the body is this file's
  // bytes, read from its start at each send and never held whole. A file that
  // cannot be opened fails the send as kInvalidRequest.
  std::filesystem::path body_file;
  std::vector<MultipartPart> multipart;  // when not empty, the body is this form
  // The request carries a credential in a header of its own ("xi-api-key"),
  // which libcurl, unlike Authorization, would forward to any host a redirect
  // names: such a request follows no redirect that changes scheme, host or
  // port, and that 3xx is the answer.
  bool credential_in_header = false;

  static HttpRequest Get(std::string url);
  static HttpRequest PostJson(std::string url, const Json& body);
  // `encoded_form` is already application/x-www-form-urlencoded.
  static HttpRequest PostForm(std::string url, std::string encoded_form);
  static HttpRequest PostMultipart(std::string url, std::vector<MultipartPart> parts);

  HttpRequest& WithHeader(std::string name, std::string value) &;
  HttpRequest&& WithHeader(std::string name, std::string value) &&;
};

// The head of the final answer (after redirects).
struct HttpHead {
  int status = 0;
  HttpHeaders headers;
  std::optional<std::uint64_t> content_length;  // an exact length the answer states
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;

  bool IsSuccess() const { return status >= 200 && status <= 299; }
  const std::string* Header(std::string_view name) const { return FindHeader(headers, name); }
};

enum class HttpErrorKind {
  kTransport,          // protocol refused, read failure, anything not listed here
  kConnect,            // the host could not be resolved, reached or its TLS handshake failed
  kTimeout,            // the whole-request time-out passed
  kCancelled,          // the transfer's cancel token was cancelled
  kStoppedByReceiver,  // the receiver answered false
  kInvalidRequest,     // refused before sending; sending it again cannot help
  kTooManyRedirects,   // the answer kept redirecting past the client's limit
  kConnectTimeout,     // a connection was not set up within the client's connect_timeout
  kHeadTimeout,        // the final answer's head did not come within head_timeout
  kStalled,            // no piece of the body came within stall_timeout
  kTooLarge,           // the answer passed the exchange's cap; the message is its sentence
  kNotKept             // the answer's scratch file could not be written; the message says why
};

// A failed transfer: the client library's message and the chain of its causes,
// the direct cause first. Never holds the request's URL (it may carry a key).
struct HttpError {
  HttpErrorKind kind = HttpErrorKind::kTransport;
  std::string message;
  std::vector<std::string> causes;
};

template <typename T>
using HttpResult = std::expected<T, HttpError>;

// Whether the answer itself was refused (kTooLarge, kNotKept): the error's
// message is then the whole sentence the user reads, never wrapped.
bool AnswerRefused(const HttpError& error);

// Takes an answer as it arrives. `on_head` runs once, when the final answer's
// head is in and before any of its body is taken; `on_chunk` runs for each
// piece of the body. Either may answer false to stop the transfer at once.
struct HttpReceiver {
  std::function<bool(const HttpHead&)> on_head;
  std::function<bool(std::string_view chunk)> on_chunk;
};

struct HttpClientOptions {
  // Bounds the whole exchange, from connecting to the last byte of the body.
  std::optional<std::chrono::milliseconds> timeout;
  std::string user_agent;  // empty: no User-Agent header
  // Each connection's set-up (name, connect, TLS): kConnectTimeout.
  std::optional<std::chrono::milliseconds> connect_timeout = std::nullopt;
  // Redirects followed in a row; one more is kTooManyRedirects. 10 when unset.
  std::optional<long> max_redirects = std::nullopt;
  // The watches below end the transfer when their time has run out, checked
  // at its progress reports and whenever its wait for the sockets ends (a
  // wait never outlasts the running watch). From sending to the final
  // answer's head: kHeadTimeout.
  std::optional<std::chrono::milliseconds> head_timeout = std::nullopt;
  // From the head to the first piece of the body, and between two pieces:
  // kStalled.
  std::optional<std::chrono::milliseconds> stall_timeout = std::nullopt;
  // The services context's environment.certificates; libcurl's default
  // alone when empty.
  CertificateLocations certificates = {};
};

class HttpClient {
 public:
  // Failure: "http client error: {}".
  static Result<HttpClient> Make(HttpClientOptions options);

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // A header name or value holding a control character other than a tab, or
  // DEL, could end its line early and smuggle in headers of its own (a pasted
  // key often ends in a line break), so such a request is refused before
  // anything is sent: kInvalidRequest, naming the header but never its value.
  //
  // Sends the request and reads the whole answer, whatever its status.
  // An answer past `cap` is kTooLarge.
  HttpResult<HttpResponse> Send(const HttpRequest& request, const CancelToken& cancel,
                                const AnswerCap& cap);
  // Sends the request and hands the answer to `receiver` as it arrives. An
  // answer whose head, once `receiver` has taken it, states a length past
  // `cap`, or whose body passes it, ends at once as kTooLarge: the piece
  // that would pass the cap is never handed over.
  HttpResult<HttpHead> Stream(const HttpRequest& request, const CancelToken& cancel,
                              const AnswerCap& cap, const HttpReceiver& receiver);

 private:
  struct Handles;
  explicit HttpClient(std::unique_ptr<Handles> handles);
  std::unique_ptr<Handles> handles_;
};

// Whether two absolute URLs share scheme, host and port (a default port
// counts as written), compared without regard to ASCII case. An address that
// can't be read shares nothing.
bool SameOrigin(std::string_view a, std::string_view b);

// A client with the application user agent and a whole-request time-out,
// trusting `certificates` (the services context's environment.certificates).
// Failure: "http client error: {}".
Result<HttpClient> http_client(const CertificateLocations& certificates,
                               std::uint64_t timeout_secs);

// The user's sentence for a refused answer of a speech or voice service.
std::string http_status_message(std::string_view service, int status, std::string_view body);

// The error's message and its causes joined by ": ", each text told once.
std::string error_chain_text(const HttpError& error);

// Pauses for a while; answers false when the pause was cut short by a cancel.
using Sleeper = std::function<bool(std::chrono::nanoseconds)>;

// Pauses 2, 2, 4, 8, 16 seconds for attempts 0, 1, 2, 3, and 4 or more.
// Answers false when the pause was cancelled.
bool retry_backoff(std::uint32_t attempt, const Sleeper& sleep);

// One request and its whole answer, telling a failure before the answer's
// head from one while its body was read; an answer past `cap` is kTooLarge.
struct ReceivedAnswer {
  HttpResponse response;
  bool head_seen = false;
  std::optional<HttpError> error;
};
ReceivedAnswer ReceiveAnswer(HttpClient& client, const HttpRequest& request,
                             const CancelToken& cancel, const AnswerCap& cap);
// As ReceiveAnswer, but the body of a success answer (200 to 299) is added
// to `file` as it arrives, the file's earlier bytes counting toward `cap`;
// the response's body stays empty. Any other answer's body is held in memory
// under JsonAnswerCap(cap.service), for the sentence of the refusal. A piece
// that cannot be written is kNotKept: "failed to keep the answer: {}".
ReceivedAnswer ReceiveAnswerToFile(HttpClient& client, const HttpRequest& request,
                                   const CancelToken& cancel, const AnswerCap& cap,
                                   ScratchFile& file);

// A client and the request it sends, made afresh for each attempt.
struct BuiltRequest {
  HttpClient client;
  HttpRequest request;
};

// How a request that starts a paid job is retried and worded.
struct JobSubmit {
  std::string_view service;  // names the service in every text
  // Redacted from every text; empty: nothing is.
  std::string_view key;
  // Failures after the answer's head came read "{read_failure}: {}"; without
  // it they are worded as any other.
  std::optional<std::string_view> read_failure;
};

// Sends a request built afresh for each of at most three attempts: a 429 or
// 503 answer and a failure to connect (nothing reached the service, so no
// second job can start) wait retry_backoff on `clock` and try again; a
// time-out is never retried, as the job may have been accepted. The answer is
// JSON, held under JsonAnswerCap(service). Failure: the builder's failure,
// "cancelled" when `cancel` stopped a request or a wait, the cap's sentence,
// the read failure, the got-no-answer sentence, "{service} request failed: {}".
Result<HttpResponse> send_job_submit(Clock& clock, const CancelToken& cancel, const JobSubmit& how,
                                     const std::function<Result<BuiltRequest>()>& build);

// "the file is larger than {} MB, too big to use — pick another", in whole MiB.
std::string DownloadTooLargeText(std::uint64_t size_cap);

// Why a download's answer is refused at its head: "download returned {}" for
// a status outside 200 to 299, the size-cap text for a stated length over
// `size_cap`; none when the body may come.
std::optional<std::string> DownloadHeadRefusal(const HttpHead& head, std::uint64_t size_cap);

// GETs `url` whole through http_client(120) into a scratch file of the
// context's workspace as it arrives, keeping at most `size_cap` bytes; a
// failure keeps nothing.
// Failures: the client's failure; the scratch file's failure; "download
// failed: {}" when no answer came; "download returned {}" for a status outside
// 200 to 299; the size-cap text, before reading when the stated length is
// over the cap, else as soon as the body passes it; "failed to read download:
// {}" when reading the body failed, "failed to keep the answer: {}" when
// writing it did; "cancelled" when `cancel` stopped it.
Result<ScratchFile> download_file(const AppContext& app, std::string_view url,
                                  const CancelToken& cancel,
                                  std::uint64_t size_cap = kDownloadSizeCap);
// download_file's bytes, read back whole (at most `size_cap`); the same
// failures.
Result<std::string> download_bytes(const AppContext& app, std::string_view url,
                                   const CancelToken& cancel,
                                   std::uint64_t size_cap = kDownloadSizeCap);

}  // namespace rb
