#pragma once
// The HTTP listener: one accepting thread, one thread per connection, one request
// per connection. Start/Stop are called from one thread (the window's).
//
// What a client meets besides the request rules of request_decoder.h: nothing is
// sent before the request; a connection silent for the read time-out is closed
// without a reply; a connection for which no thread can be made is closed at once
// while the others go on; there is no limit on the number of connections.
// A handler still running when a stop gives up keeps what the listener shares with
// it alive by itself; what the handler itself uses (the store) is its owner's care.
//
// Thread-safety: SetDefaultPort, Start, Stop and the destructor are called from one
// thread; DefaultPort, BoundPort and Active from any. The handler runs on the
// connection threads, possibly several at once; it takes its own turns.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/network_access.h"
#include "http/request.h"

namespace http {

struct Response {
  int status_code = 200;
  std::string status_text = "OK";
  std::string content_type = "text/html";
  std::string text;  // the body bytes
};

// Called on the connection's thread; an exception becomes a status-500 reply
// carrying its message.
using Handler = std::function<void(const Request&, Response&)>;

// Limits the listener keeps. The defaults are the production values; tests shorten
// the waits.
struct ListenerOptions {
  // A connection that sends nothing for this long is closed without a reply, so a
  // silent client cannot keep a thread for ever.
  std::chrono::milliseconds read_timeout{60'000};
  // How long Stop waits for connection threads before "Terminate Thread Timeout".
  std::chrono::milliseconds terminate_wait{5'000};
  // Stack of each connection thread. Small, so that thousands of open connections
  // fit in memory (only the pages a thread touches become resident). The deepest
  // request, an /add (identification with the query's template prepared on this
  // thread, enrolment, the database save, the journal), was measured at about
  // 75 KiB; the address sanitizer's redzones make frames several times larger.
  std::size_t connection_stack_bytes = kDefaultConnectionStackBytes;
  // Where the listener reports connections it refused (clients outside the allowed
  // networks): one line at most per interval, counting the refusals since the last.
  std::function<void(const std::string&)> log;
  std::chrono::milliseconds refusal_report_interval{60'000};

#if defined(__SANITIZE_ADDRESS__)
  static constexpr std::size_t kDefaultConnectionStackBytes = 2048 * 1024;
#else
  static constexpr std::size_t kDefaultConnectionStackBytes = 512 * 1024;
#endif
};

class HttpListener {
 public:
  explicit HttpListener(Handler handler, ListenerOptions options = {});
  ~HttpListener();  // stops, ignoring a time-out
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // Takes effect at the next Start. Port 0 lets the system choose a free port
  // (BoundPort tells which); a value outside 0..65535 makes Start fail with the
  // platform's text for an invalid argument.
  void SetDefaultPort(std::int32_t port);
  std::int32_t DefaultPort() const;
  // The address to bind and the clients to serve; takes effect at the next Start.
  // A client outside the allowed networks is closed at once without a reply.
  void SetNetworkAccess(NetworkAccess access);
  // The port the listening socket is bound to; 0 while stopped.
  std::int32_t BoundPort() const;
  // Binds the listen address (0.0.0.0 unless set) at DefaultPort with a backlog of
  // 15 and begins accepting. Throws
  // base::Error("Could not bind socket. Address and port are already in use.") or
  // the platform's socket error text, and then stays stopped. Starting a running
  // listener does nothing.
  void Start();
  // Closes the listening socket and every connection, then waits for the connection
  // threads up to the options' terminate_wait (5,000 ms unless a test shortens it);
  // throws base::Error("Terminate Thread Timeout") after.
  // The listener counts as stopped either way. Stopping a stopped listener does
  // nothing.
  void Stop();
  bool Active() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
