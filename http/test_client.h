#pragma once
// A raw TCP client for the tests: sends bytes to a loopback address (127.0.0.1
// unless told) and collects every byte that comes back until the server closes the
// connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

namespace http::testing_support {

// A connected socket, or -1 when nothing listens at the port. A reply that takes
// longer than `reply_wait_seconds` counts as none.
inline int ConnectLocal(std::int32_t port, int reply_wait_seconds = 10) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  // A server that never answers fails the test instead of hanging it.
  timeval limit{reply_wait_seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// A connection from the loopback address `source` to the loopback address `target`
// (dotted texts such as "127.0.0.2"), or -1 when nothing listens there.
inline int ConnectBetween(const char* source, const char* target, std::int32_t port,
                          int reply_wait_seconds = 10) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  inet_pton(AF_INET, target, &to.sin_addr);
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  timeval limit{reply_wait_seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// A port of 127.0.0.1 that was free a moment ago.
inline std::int32_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

inline void SendText(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may close early on purpose
    sent += static_cast<std::size_t>(n);
  }
}

// Every byte until the server closes (or resets) the connection; nothing when the
// wait ran out, which the tests treat as a failure.
inline std::optional<std::string> ReceiveUntilClosed(int fd) {
  std::string received;
  char buffer[4096];
  while (true) {
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got > 0) {
      received.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno == ECONNRESET) {
      return received;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
}

// One exchange: connects, sends `request`, half-closes when asked (a body sent until
// the client closes), and returns what came back.
inline std::optional<std::string> Exchange(std::int32_t port, const std::string& request,
                                           bool half_close = false, int reply_wait_seconds = 10) {
  const int fd = ConnectLocal(port, reply_wait_seconds);
  if (fd < 0) return std::nullopt;
  SendText(fd, request);
  if (half_close) shutdown(fd, SHUT_WR);
  std::optional<std::string> reply = ReceiveUntilClosed(fd);
  close(fd);
  return reply;
}

}  // namespace http::testing_support
