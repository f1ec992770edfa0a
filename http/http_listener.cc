#include "http/http_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "base/error.h"
#include "base/mutex.h"
#include "base/posix_file.h"
#include "http/reply_writer.h"
#include "http/request_decoder.h"

namespace http {
namespace {

constexpr int kListenQueue = 15;
constexpr std::chrono::milliseconds kStopPollInterval{250};
// After the reply, bytes the client may still send are read and dropped for a
// short while before the socket is closed: closing with unread bytes would reset the
// connection and could destroy the reply before the client has read it.
constexpr int kLingerMilliseconds = 1000;
constexpr std::size_t kLingerMaxBytes = 1024 * 1024;
// How long the accepting thread rests when the system refuses a new socket (out of
// descriptors or memory) before it tries again.
constexpr int kAcceptRetryMilliseconds = 50;

std::string SystemErrorText(int error) { return std::generic_category().message(error); }

// What the accepting thread and the connection threads share. It lives as long as
// the longest of them, so a thread that outlasts a stop (or the listener) still
// finds it.
struct SharedState {
  SharedState(Handler h, ListenerOptions o) : handler(std::move(h)), options(o) {}
  const Handler handler;
  const ListenerOptions options;

  // Counts the stops. A stop shuts connections down, which a reader cannot tell from
  // the client closing its side; a request read across a stop is not served.
  std::atomic<std::uint64_t> stops{0};

  base::Mutex mutex;
  std::condition_variable threads_ended;
  std::set<int> open_connections FP_GUARDED_BY(mutex);
  std::size_t running_threads FP_GUARDED_BY(mutex) = 0;
};

class SocketSource : public ByteSource {
 public:
  explicit SocketSource(int fd) : fd_(fd) {}
  std::ptrdiff_t Receive(char* buffer, std::size_t capacity) override {
    while (true) {
      const ssize_t got = recv(fd_, buffer, capacity, 0);
      if (got >= 0 || errno != EINTR) return got;  // negative: time-out or reset
    }
  }

 private:
  int fd_;
};

bool SendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void DrainBeforeClose(int fd) {
  shutdown(fd, SHUT_WR);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMilliseconds);
  std::size_t dropped = 0;
  char sink[4096];
  while (dropped < kLingerMaxBytes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd waiting{fd, POLLIN, 0};
    const int ready = poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    const ssize_t got = recv(fd, sink, sizeof sink, 0);
    if (got <= 0) return;
    dropped += static_cast<std::size_t>(got);
  }
}

void ServeConnection(const SharedState& state, int fd, std::uint64_t stops_at_accept) {
  SocketSource source(fd);
  const std::optional<Request> request = ReadRequest(source);
  if (!request || state.stops != stops_at_accept) return;
  if (SendAll(fd, Respond(*request, state.handler))) DrainBeforeClose(fd);
}

void EndConnection(SharedState& state, int fd) {
  base::MutexLock lock(state.mutex);
  // Closed under the lock, so a stop never shuts down a descriptor number that has
  // already been reused.
  state.open_connections.erase(fd);
  close(fd);
  --state.running_threads;
  state.threads_ended.notify_all();
}

struct ConnectionStart {
  std::shared_ptr<SharedState> state;
  int fd;
  std::uint64_t stops_at_accept;
};

void* ConnectionThreadMain(void* argument) {
  std::unique_ptr<ConnectionStart> start(static_cast<ConnectionStart*>(argument));
  try {
    ServeConnection(*start->state, start->fd, start->stops_at_accept);
  } catch (...) {
    // Out of memory while serving: this connection ends, the others go on.
  }
  EndConnection(*start->state, start->fd);
  return nullptr;
}

void SetTimeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);
}

void StartConnection(const std::shared_ptr<SharedState>& state, int fd) {
  SetTimeout(fd, SO_RCVTIMEO, state->options.read_timeout);
  SetTimeout(fd, SO_SNDTIMEO, state->options.read_timeout);
  {
    base::MutexLock lock(state->mutex);
    state->open_connections.insert(fd);
    ++state->running_threads;
  }
  auto start = std::make_unique<ConnectionStart>(ConnectionStart{state, fd, state->stops.load()});
  pthread_attr_t attributes;
  int created = pthread_attr_init(&attributes);
  if (created == 0) {
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes,
                              std::max<std::size_t>(state->options.connection_stack_bytes,
                                                    PTHREAD_STACK_MIN));
    pthread_t thread;
    created = pthread_create(&thread, &attributes, ConnectionThreadMain, start.get());
    pthread_attr_destroy(&attributes);
  }
  if (created == 0) {
    start.release();  // the thread owns it now
  } else {
    // No thread for this connection: it is closed unanswered, the listener goes on.
    EndConnection(*state, fd);
  }
}

// Counts the connections refused for coming from outside the allowed networks and
// reports them through the log at most once per interval: the first refusal at
// once, later ones when the interval since the last report has passed. Used by the
// accepting thread alone.
class RefusalReport {
 public:
  explicit RefusalReport(const ListenerOptions& options) : options_(options) {}

  void Refused(std::uint32_t client) {
    ++pending_;
    last_client_ = client;
    ReportIfDue();
  }

  // How long the accepting thread may wait before a report falls due; -1: no limit.
  int PollTimeoutMilliseconds() const {
    if (pending_ == 0) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        last_report_ + options_.refusal_report_interval - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
  }

  void ReportIfDue() {
    if (pending_ == 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (reported_ && now - last_report_ < options_.refusal_report_interval) return;
    Flush(now);
  }

  void Flush(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
    if (pending_ == 0) return;
    if (options_.log) {
      options_.log("Conex\xF5" "es recusadas (fora de RedesPermitidas): " + std::to_string(pending_) +
                   ", a \xFAltima de " + Ipv4Text(last_client_));
    }
    pending_ = 0;
    reported_ = true;
    last_report_ = now;
  }

 private:
  const ListenerOptions& options_;
  std::uint64_t pending_ = 0;
  std::uint32_t last_client_ = 0;
  bool reported_ = false;
  std::chrono::steady_clock::time_point last_report_{};
};

void AcceptLoop(std::shared_ptr<SharedState> state, NetworkAccess access, int listen_fd,
                int wake_fd) {
  RefusalReport refusals(state->options);
  while (true) {
    pollfd waiting[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int ready = poll(waiting, 2, refusals.PollTimeoutMilliseconds());
    refusals.ReportIfDue();
    if (ready <= 0) continue;  // interrupted, or only a report was due
    if (waiting[1].revents != 0) {  // stop
      refusals.Flush();
      return;
    }
    if ((waiting[0].revents & POLLIN) == 0) continue;
    sockaddr_in peer{};
    socklen_t peer_size = sizeof peer;
    const int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC);
    if (fd >= 0) {
      const std::uint32_t client = ntohl(peer.sin_addr.s_addr);
      if (access.Allows(client)) {
        StartConnection(state, fd);
      } else {
        // Closed before anything is read or sent: the client learns nothing.
        close(fd);
        refusals.Refused(client);
      }
    } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      pollfd wake{wake_fd, POLLIN, 0};
      poll(&wake, 1, kAcceptRetryMilliseconds);
    }
  }
}

// A listening socket on address:port; throws the system's message when it cannot.
base::UniqueFd OpenListeningSocket(std::uint32_t listen_address, std::int32_t port) {
  if (port < 0 || port > 65535) throw base::Error(SystemErrorText(EINVAL));
  base::UniqueFd socket_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = socket_fd.get();
  if (fd < 0) throw base::Error(SystemErrorText(errno));
  // A restart binds the same port at once although old connections linger in
  // TIME_WAIT. SO_REUSEPORT is never set: two listeners must not share a port.
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(listen_address);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, kListenQueue) != 0) {
    const int error = errno;
    if (error == EADDRINUSE) {
      throw base::Error("Could not bind socket. Address and port are already in use.");
    }
    throw base::Error(SystemErrorText(error));
  }
  return socket_fd;
}

std::int32_t LocalPort(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

}  // namespace

struct HttpListener::Impl {
  Impl(Handler handler, ListenerOptions options)
      : state(std::make_shared<SharedState>(std::move(handler), options)) {}

  std::shared_ptr<SharedState> state;
  std::atomic<std::int32_t> port{80};
  std::atomic<std::int32_t> bound_port{0};
  std::atomic<bool> active{false};
  // Owned by the thread that calls Start and Stop.
  NetworkAccess access;
  base::UniqueFd listen_fd;
  base::UniqueFd wake_read;
  base::UniqueFd wake_write;
  std::thread accept_thread;
};

HttpListener::HttpListener(Handler handler, ListenerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {}

HttpListener::~HttpListener() {
  try {
    Stop();
  } catch (...) {
    // A handler that outlasts the wait keeps the shared state alive by itself.
  }
}

void HttpListener::SetDefaultPort(std::int32_t port) { impl_->port = port; }
std::int32_t HttpListener::DefaultPort() const { return impl_->port; }
void HttpListener::SetNetworkAccess(NetworkAccess access) { impl_->access = std::move(access); }
std::int32_t HttpListener::BoundPort() const { return impl_->bound_port; }
bool HttpListener::Active() const { return impl_->active; }

void HttpListener::Start() {
  if (impl_->active) return;
  base::UniqueFd listen_fd = OpenListeningSocket(impl_->access.listen_address, impl_->port);
  int wake[2];
  if (pipe2(wake, O_CLOEXEC) != 0) throw base::Error(SystemErrorText(errno));
  base::UniqueFd wake_read(wake[0]);
  base::UniqueFd wake_write(wake[1]);
  try {
    impl_->accept_thread =
        std::thread(AcceptLoop, impl_->state, impl_->access, listen_fd.get(), wake_read.get());
  } catch (const std::system_error& error) {
    throw base::Error(SystemErrorText(error.code().value()));
  }
  impl_->bound_port = LocalPort(listen_fd.get());
  impl_->listen_fd = std::move(listen_fd);
  impl_->wake_read = std::move(wake_read);
  impl_->wake_write = std::move(wake_write);
  impl_->active = true;
}

void HttpListener::Stop() {
  if (!impl_->active) return;
  impl_->active = false;
  const char wake_byte = 0;
  while (write(impl_->wake_write.get(), &wake_byte, 1) < 0 && errno == EINTR) {
  }
  impl_->accept_thread.join();
  impl_->listen_fd.Close();
  impl_->wake_read.Close();
  impl_->wake_write.Close();
  impl_->bound_port = 0;

  SharedState& state = *impl_->state;
  base::MutexLock lock(state.mutex);
  ++state.stops;
  for (const int fd : state.open_connections) shutdown(fd, SHUT_RDWR);
  const auto deadline = std::chrono::steady_clock::now() + state.options.terminate_wait;
  while (state.running_threads > 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) throw base::Error("Terminate Thread Timeout");
    lock.WaitFor(state.threads_ended,
                 std::min<std::chrono::steady_clock::duration>(kStopPollInterval, deadline - now));
  }
}

}  // namespace http
