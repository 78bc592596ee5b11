/*
 * Serves a single loopback connection from a background thread, which gathers the request until
 * the head and its announced body are in, sends the fixed answer and closes. The listener is open
 * before the thread starts, so a client may connect as soon as the constructor returns. The thread
 * fills request_ without a lock; Request joins it before reading, so it blocks until the exchange
 * is over.
 */
#include "support/raw_http_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace rb::testing {
namespace {

// The body length the head announces; 0 when it announces none.
std::size_t ContentLength(const std::string& head) {
  const std::string name = "content-length:";
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  const std::size_t at = lower.find(name);
  if (at == std::string::npos) return 0;
  // strtoull skips the space after the colon and stops at the first non-digit, so "Content-Length:
  // 12" gives 12.
  return static_cast<std::size_t>(std::strtoull(lower.c_str() + at + name.size(), nullptr, 10));
}

}  // namespace

RawHttpPeer::RawHttpPeer(std::string answer) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return;
  // The port stays 0, so the kernel picks a free one, which getsockname reads back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 1) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener_);
    listener_ = -1;
    return;
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this, answer = std::move(answer)] {
    const int peer = ::accept(listener_, nullptr, nullptr);
    if (peer < 0) return;
    char buffer[4096];
    for (;;) {
      const std::size_t head_end = request_.find("\r\n\r\n");
      if (head_end != std::string::npos &&
          request_.size() >= head_end + 4 + ContentLength(request_.substr(0, head_end))) {
        break;
      }
      const ssize_t got = ::recv(peer, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request_.append(buffer, static_cast<std::size_t>(got));
    }
    (void)::send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(peer);
  });
}

RawHttpPeer::~RawHttpPeer() {
  // On Linux this wakes an accept no client came for, so the join can return; the descriptor is
  // closed only once the thread is done with it.
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

std::string RawHttpPeer::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string RawHttpPeer::Request() {
  if (thread_.joinable()) thread_.join();
  return request_;
}

}  // namespace rb::testing
