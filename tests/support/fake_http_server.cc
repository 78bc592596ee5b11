/*
 * Runs a real HTTP server on a free loopback port, records each request that reaches its handler
 * and answers from a script. The handler turns the httplib request into a plain record, and Answer
 * picks a reply from the path's route, then the queue, then a 500. The reply goes out as a fixed
 * body or as a generated stream that can pause or stall. One mutex guards the script, the records
 * and the stopping flag, and Stop uses that flag to wake held answers before it joins the
 * listener.
 */
#include "support/fake_http_server.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <stdexcept>

namespace rb::testing {
namespace {

// A connection keeps its worker while an answer is delayed or stalled, so this bounds how many can
// be held at once.
constexpr size_t kWorkerThreads = 16;
constexpr std::uint64_t kStreamPiece = 64 * 1024;

// Changes ASCII letters only, so the result does not depend on the locale.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return text;
}

// httplib files the peer's addresses among the headers; they were not sent.
bool IsPseudoHeader(const std::string& lower_name) {
  return lower_name == "remote_addr" || lower_name == "remote_port" ||
         lower_name == "local_addr" || lower_name == "local_port";
}

// Copies everything out, because the httplib request does not outlive its handler. Header names
// are stored in lower case, which Header() relies on.
RecordedRequest Record(const httplib::Request& request) {
  RecordedRequest recorded;
  recorded.method = request.method;
  recorded.path = request.path;
  recorded.target = request.target;
  for (const auto& [name, value] : request.params) recorded.query.emplace_back(name, value);
  for (const auto& [name, value] : request.headers) {
    std::string lower = Lower(name);
    if (!IsPseudoHeader(lower)) recorded.headers.emplace_back(std::move(lower), value);
  }
  recorded.body = request.body;
  for (const auto& [name, file] : request.files) {
    recorded.parts.push_back({file.name, file.filename, file.content_type, file.content});
  }
  return recorded;
}

// Whether `fd` is a connection this process accepted on 127.0.0.1:`port`:
// its own end is that address and it has a peer. The clients' ends of the
// same connections have the port on the peer's side, so they never match.
bool IsAcceptedConnection(int fd, int port) {
  // The descriptors come from the whole process, so files and pipes are ruled out before any
  // socket call.
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) return false;
  sockaddr_in own{};
  socklen_t own_size = sizeof(own);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_size) != 0 ||
      own.sin_family != AF_INET || ntohs(own.sin_port) != port ||
      own.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
    return false;
  }
  // The listening socket can have the same own address and port, so it has to be told apart by its
  // listening state.
  int listening = 0;
  socklen_t listening_size = sizeof(listening);
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &listening_size) != 0 ||
      listening != 0) {
    return false;
  }
  sockaddr_in peer{};
  socklen_t peer_size = sizeof(peer);
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0;
}

// Ends the reading side of every connection accepted on `port`. A connection
// kept alive for a next request then reads its end at once and closes, where
// it would otherwise hold its worker until the keep-alive time ran out; an
// answer still being written is written whole.
void EndReadingOfAcceptedConnections(int port) {
  // With an error code, a folder that cannot be opened gives an empty loop instead of an exception
  // during shutdown.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string name = entry.path().filename().string();
    int fd = -1;
    const auto [end, failure] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (failure != std::errc() || end != name.data() + name.size()) continue;
    if (IsAcceptedConnection(fd, port)) ::shutdown(fd, SHUT_RD);
  }
}

}  // namespace

FakeResponse FakeResponse::Text(int status, std::string body) {
  FakeResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

FakeResponse FakeResponse::JsonBody(int status, const Json& body) {
  FakeResponse response;
  response.status = status;
  response.headers.emplace_back("Content-Type", "application/json");
  response.body = WriteJsonCompact(body);
  return response;
}

FakeResponse FakeResponse::Redirect(std::string location, int status) {
  FakeResponse response;
  response.status = status;
  response.headers.emplace_back("Location", std::move(location));
  response.body = "moved";
  return response;
}

// A set stream_bytes, even zero, selects the generated stream, and `body` is then ignored.
FakeResponse FakeResponse::Stream(std::uint64_t bytes, bool chunked) {
  FakeResponse response;
  response.stream_bytes = bytes;
  response.chunked = chunked;
  return response;
}

// The byte depends on the offset alone, so a test can check any part of a download: offsets 0 and
// 26 both give 'a', and 25 gives 'z'.
char FakeStreamByte(std::uint64_t offset) { return static_cast<char>('a' + offset % 26); }

// `lower_name` must already be in lower case. The first match wins, and the pointer is good only
// while this record's headers stay as they are.
const std::string* RecordedRequest::Header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return &value;
  }
  return nullptr;
}

std::optional<std::string> RecordedRequest::Query(std::string_view name) const {
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return std::nullopt;
}

const RecordedPart* RecordedRequest::Part(std::string_view name) const {
  for (const RecordedPart& part : parts) {
    if (part.name == name) return &part;
  }
  return nullptr;
}

FakeHttpServer::FakeHttpServer() : server_(std::make_unique<httplib::Server>()) {
  server_->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  // Without TCP_NODELAY a head and body written apart wait on delayed ACKs,
  // tens of milliseconds per answer. Accepted sockets inherit it.
  server_->set_socket_options([](socket_t sock) {
    httplib::default_socket_options(sock);
    const int yes = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
  });
  const auto handle = [this](const httplib::Request& request, httplib::Response& response) {
    const FakeResponse answer = Answer(Record(request));
    // Stop cuts the delay short; the answer is then still written.
    if (answer.delay.count() > 0) {
      std::unique_lock lock(mu_);
      stop_cv_.wait_for(lock, answer.delay, [this] { return stopping_; });
    }
    response.status = answer.status;
    std::string content_type = "text/plain";
    // The content type is passed along with the body or provider below, so it is kept out of the
    // plain headers.
    for (const auto& [name, value] : answer.headers) {
      if (Lower(name) == "content-type") {
        content_type = value;
      } else {
        response.set_header(name, value);
      }
    }
    if (!answer.stream_bytes) {
      response.set_content(answer.body, content_type);
      return;
    }
    const std::uint64_t total = *answer.stream_bytes;
    // Zero means the default size. Larger pieces are capped because the pattern below covers no
    // more than one default piece.
    const std::uint64_t piece = answer.piece_bytes > 0 ? std::min(answer.piece_bytes, kStreamPiece)
                                                        : kStreamPiece;
    // Writes the generated bytes from `offset`, at most one piece.
    const auto write_piece = [this, total, piece, answer](std::uint64_t offset,
                                                          httplib::DataSink& sink) {
      // Returning false tells httplib to give up the answer, so the client sees the connection end
      // early.
      if (Stopping()) return false;
      // True when the whole pause went by, false when Stop interrupted it.
      const auto hold = [this](std::chrono::milliseconds pause) {
        std::unique_lock lock(mu_);
        return !stop_cv_.wait_for(lock, pause, [this] { return stopping_; });
      };
      // At the stall point nothing more is sent: the connection stays open for an hour or until
      // Stop, then fails. A stall_after of 0 holds back even the first byte.
      if (answer.stall_after && offset >= *answer.stall_after) {
        hold(std::chrono::hours(1));
        return false;
      }
      if (offset > 0 && answer.piece_pause.count() > 0 && !hold(answer.piece_pause)) return false;
      // The hook runs without the lock held, so it may block or call the server's own methods.
      if (answer.before_piece) answer.before_piece(offset);
      // The generated bytes repeat every 26, so one pattern serves every offset.
      static const std::string pattern = [] {
        // The extra 26 bytes leave room for a start of up to 25 followed by a full piece.
        std::string bytes(kStreamPiece + 26, '\0');
        for (std::uint64_t i = 0; i < bytes.size(); ++i) bytes[i] = FakeStreamByte(i);
        return bytes;
      }();
      std::uint64_t size = std::min(piece, total - offset);
      // Shortens the piece that would cross the stall point. With pieces of 64 and stall_after
      // 100, the writes are 64 and 36 bytes, and the next call stalls at exactly 100.
      if (answer.stall_after && offset < *answer.stall_after) {
        size = std::min(size, *answer.stall_after - offset);
      }
      // Starting at the remainder keeps the sequence unbroken across pieces: offset 65536 leaves
      // 16, so that piece begins with 'q'.
      if (!sink.write(pattern.data() + offset % 26, size)) return false;
      bytes_streamed_ += size;
      return true;
    };
    if (answer.chunked) {
      // A chunked answer announces no length, so done() has to mark its end. The other branch
      // declares `total` up front.
      response.set_chunked_content_provider(
          content_type, [total, write_piece](size_t offset, httplib::DataSink& sink) {
            if (offset >= total) {
              sink.done();
              return true;
            }
            return write_piece(offset, sink);
          });
    } else {
      response.set_content_provider(
          total, content_type, [write_piece](size_t offset, size_t, httplib::DataSink& sink) {
            return write_piece(offset, sink);
          });
    }
  };
  server_->Get(".*", handle);
  server_->Post(".*", handle);
  server_->Put(".*", handle);
  server_->Patch(".*", handle);
  server_->Delete(".*", handle);
  server_->Options(".*", handle);

  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake server: could not bind 127.0.0.1");
  listener_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only reaches a server that is already listening.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttpServer::~FakeHttpServer() { Stop(); }

std::string FakeHttpServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void FakeHttpServer::Enqueue(FakeResponse response) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(response));
}

// Matches the path without its query. A route answers any number of requests, goes before the
// queue and takes nothing from it; setting the same path again replaces the handler.
void FakeHttpServer::Route(std::string path, Handler handler) {
  std::lock_guard lock(mu_);
  routes_[std::move(path)] = std::move(handler);
}

std::vector<RecordedRequest> FakeHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t FakeHttpServer::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

bool FakeHttpServer::Stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

// The request is recorded before a reply is chosen, so unscripted ones count too. The handler is
// copied and called after the lock is released, which lets it use the server's methods and lets
// other requests proceed meanwhile.
FakeResponse FakeHttpServer::Answer(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    if (auto route = routes_.find(request.path); route != routes_.end()) {
      handler = route->second;
    } else if (!queue_.empty()) {
      FakeResponse next = std::move(queue_.front());
      queue_.pop_front();
      return next;
    } else {
      return FakeResponse::Text(
          500, "fake server: nothing scripted for " + request.method + " " + request.path);
    }
  }
  return handler(request);
}

// Later calls return at once, so a test may stop the server before the destructor does. The flag
// is set under the lock so that no waiter misses the wake-up, and held answers are woken and idle
// connections ended before the join, which would otherwise wait for them.
void FakeHttpServer::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  stop_cv_.notify_all();
  server_->stop();
  EndReadingOfAcceptedConnections(port_);
  if (listener_.joinable()) listener_.join();
}

}  // namespace rb::testing
