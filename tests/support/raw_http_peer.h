// A loopback peer that answers one connection with bytes written by hand,
// for answers a well-behaved server never gives (a body cut short) and for
// requests the fake server would tidy (headers without a value).
#pragma once

#include <string>
#include <thread>

namespace rb::testing {

class RawHttpPeer {
 public:
  // Listens at once; the connection is served on a thread of its own: the
  // whole request is read (head and Content-Length body), then `answer` is
  // sent and the connection closed.
  explicit RawHttpPeer(std::string answer);
  ~RawHttpPeer();
  RawHttpPeer(const RawHttpPeer&) = delete;
  RawHttpPeer& operator=(const RawHttpPeer&) = delete;

  bool listening() const { return listener_ >= 0; }
  std::string Url() const;
  // Waits for the exchange and answers the request as received.
  std::string Request();

 private:
  int listener_ = -1;
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

}  // namespace rb::testing
