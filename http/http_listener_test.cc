/*
 * Drives the HTTP listener over real loopback sockets and compares what comes back byte for byte.
 * Typically a test builds a listener around a handler, lets the system pick the port through
 * StartOnFreePort, sends raw request text and then asks the handler what reached it. An empty
 * reply means the connection was closed without a byte; a missing one means no close in time, or
 * no connection at all. Handlers run on connection threads while the assertions run on the test's
 * thread, so what they share sits behind mutexes, atomics or promises. Whatever a handler or log
 * refers to is declared before the listener, so that it outlives the stop in the listener's
 * destructor.
 */
#include "http/http_listener.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "http/network_access.h"
#include "http/test_client.h"

namespace http {
namespace {

using testing_support::ConnectBetween;
using testing_support::ConnectLocal;
using testing_support::Exchange;
using testing_support::ReceiveUntilClosed;
using testing_support::SendText;

// Records what reached it and answers by path: "/query" the ID 1001, "/fail" an
// error, anything else the empty reply.
class RecordingHandler {
 public:
  // Runs on connection threads, possibly several at once. The request is recorded before the path
  // is looked at, so a request to "/fail" counts as having reached the handler although the call
  // throws.
  void operator()(const Request& request, Response& response) {
    {
      std::scoped_lock lock(mutex_);
      requests_.push_back(request);
    }
    if (request.path == "/query") response.text = "1001";
    if (request.path == "/fail") throw base::Error("'abc' is not a valid integer value");
  }
  // Returns a copy made under the lock, so a test can examine it while connection threads go on
  // recording.
  std::vector<Request> requests() {
    std::scoped_lock lock(mutex_);
    return requests_;
  }

 private:
  // The mutex makes this class uncopyable, while std::function copies its target. Tests therefore
  // pass std::ref(handler), which also makes the listener record into the very object the test
  // reads.
  std::mutex mutex_;
  std::vector<Request> requests_;
};

// Port 0 stays the default port afterwards, so a later Start without a new SetDefaultPort again
// takes whatever port the system offers; callers must then read BoundPort anew.
std::int32_t StartOnFreePort(HttpListener& listener) {
  listener.SetDefaultPort(0);
  listener.Start();
  return listener.BoundPort();
}

constexpr char kReply1001[] =
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Length: 4\r\n"
    "Server: Indy/9.00.10\r\n\r\n1001";
// The answer to HEAD: the headers still announce the 4 bytes of "1001", but no body follows.
constexpr char kHeaders1001[] =
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Length: 4\r\n"
    "Server: Indy/9.00.10\r\n\r\n";
// A reply without text carries no Content-Length line at all, rather than one saying 0.
constexpr char kEmptyReply[] =
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n"
    "Server: Indy/9.00.10\r\n\r\n";
// The handler's exception message becomes the body; its 34 characters, quotes included, give the
// Content-Length.
constexpr char kErrorReply[] =
    "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Type: text/html\r\n"
    "Content-Length: 34\r\nServer: Indy/9.00.10\r\n\r\n'abc' is not a valid integer value";

// One exchange on the wire. half_close is set for the requests that only the client's close can
// end: a body without Content-Length, which is then served, and a header cut off in the middle,
// which is not.
struct WireCase {
  const char* name;
  std::string request;
  std::string expected;  // empty: closed without a byte sent
  bool half_close = false;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as the raw bytes of the struct.
void PrintTo(const WireCase& c, std::ostream* out) { *out << c.name; }

// GoogleTest accepts only letters, digits and underscores here and needs each name to be unique,
// which binds the name column of kWireCases.
std::string WireCaseName(const testing::TestParamInfo<WireCase>& info) { return info.param.name; }

// Adding a row adds a test. In the overlong row, "GET /" (5) and " HTTP/1.1" (9) make up the 14
// that is subtracted, so the line is exactly 16385 bytes long before its line feed.
const WireCase kWireCases[] = {
    {"QueryGet", "GET /query?fir=abc HTTP/1.1\r\nHost: h\r\n\r\n", kReply1001},
    {"QueryFormPost",
     "POST /query HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
     "Content-Length: 7\r\n\r\nfir=abc",
     kReply1001},
    {"QueryPostBodyUntilClose",
     "POST /query HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\nfir=abc",
     kReply1001, true},
    {"HeadHasHeadersWithoutBody", "HEAD /query?fir=abc HTTP/1.1\r\n\r\n", kHeaders1001},
    {"KeepAliveStillCloses", "GET /query HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", kReply1001},
    {"VersionIgnored", "GET /query HTTP/1.0\r\n\r\n", kReply1001},
    {"AbsoluteTarget", "GET http://127.0.0.1:9192/%71uery HTTP/1.1\r\n\r\n", kReply1001},
    {"BasicAuthorization", "GET /query HTTP/1.1\r\nAuthorization: Basic dTpw\r\n\r\n", kReply1001},
    {"RootIsEmptyReply", "GET / HTTP/1.1\r\n\r\n", kEmptyReply},
    {"OneSpaceIsEmptyReply", "GET /query\r\n\r\n", kEmptyReply},
    {"CaseOfPathMatters", "GET /Query HTTP/1.1\r\n\r\n", kEmptyReply},
    {"HandlerErrorIs500", "GET /fail HTTP/1.1\r\n\r\n", kErrorReply},
    {"PutUnanswered", "PUT /query HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", ""},
    {"DeleteUnanswered", "DELETE /query HTTP/1.1\r\n\r\n", ""},
    {"OptionsUnanswered", "OPTIONS * HTTP/1.1\r\n\r\n", ""},
    {"NoSpaceUnanswered", "GET\r\n\r\n", ""},
    {"OverlongLineUnanswered", "GET /" + std::string(16385 - 14, 'a') + " HTTP/1.1\n\r\n", ""},
    {"OtherAuthorizationUnanswered",
     "GET /query HTTP/1.1\r\nAuthorization: Digest x=1\r\n\r\n", ""},
    {"ClosedEarlyUnanswered", "GET /query HTTP/1.1\r\nHost:", "", true},
};

class ListenerWireTest : public testing::TestWithParam<WireCase> {};

TEST_P(ListenerWireTest, RepliesExactly) {
  RecordingHandler handler;
  HttpListener listener(std::ref(handler));
  const std::int32_t port = StartOnFreePort(listener);
  const std::optional<std::string> reply =
      Exchange(port, GetParam().request, GetParam().half_close);
  ASSERT_TRUE(reply.has_value()) << "no close within the client's wait";
  EXPECT_EQ(*reply, GetParam().expected);
  // Unanswered requests never reach the handler.
  EXPECT_EQ(handler.requests().empty(), GetParam().expected.empty());
}
INSTANTIATE_TEST_SUITE_P(Cases, ListenerWireTest, testing::ValuesIn(kWireCases), WireCaseName);

TEST(ListenerTest, HandlerSeesDecodedPathAndParameters) {
  RecordingHandler handler;
  HttpListener listener(std::ref(handler));
  const std::int32_t port = StartOnFreePort(listener);
  // Exercises several decoding rules at once: a lower-case method, an escaped letter in the path
  // (%71 is q), a plus sign for a space, an empty parameter between the two ampersands, and an
  // escaped ampersand that must not split its parameter.
  ASSERT_TRUE(Exchange(port, "get /%71uery?FIR=a+b%2Bc&&id=%26 HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(Exchange(port,
                       "POST /add HTTP/1.1\r\n"
                       "Content-Type: application/x-www-form-urlencoded; charset=UTF-8\r\n"
                       "Content-Length: 5\r\n\r\nfir=a"));
  // Both replies have arrived, and a reply is sent only after the handler returns, so the two
  // records are complete and in sending order.
  const std::vector<Request> seen = handler.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/query");
  EXPECT_EQ(seen[0].parameters, (std::vector<std::string>{"FIR=a b+c", "", "id=&"}));
  // The parameter was sent as FIR, so the lookup by name ignores case.
  EXPECT_EQ(seen[0].Param("fir"), "a b+c");
  // The media type is followed by a charset here, and the body fir=a is then expected to yield no
  // parameter, although the request is still served.
  EXPECT_EQ(seen[1].Param("fir"), "");
}

TEST(ListenerTest, StartAndStopAreIdempotent) {
  RecordingHandler handler;
  HttpListener listener(std::ref(handler));
  EXPECT_FALSE(listener.Active());
  EXPECT_EQ(listener.BoundPort(), 0);
  listener.Stop();  // stopped: nothing happens
  const std::int32_t port = StartOnFreePort(listener);
  EXPECT_TRUE(listener.Active());
  EXPECT_EQ(listener.DefaultPort(), 0);
  listener.Start();  // running: nothing happens, same socket
  // The default port is still 0, so a second Start that opened a socket would have been given
  // another port.
  EXPECT_EQ(listener.BoundPort(), port);
  EXPECT_EQ(Exchange(port, "GET /query HTTP/1.1\r\n\r\n"), kReply1001);
  listener.Stop();
  EXPECT_FALSE(listener.Active());
  EXPECT_EQ(ConnectLocal(port), -1) << "the listening socket is closed";
  listener.Stop();
}

TEST(ListenerTest, PortInUseFailsWithTheBindMessage) {
  RecordingHandler handler;
  HttpListener first(std::ref(handler));
  const std::int32_t port = StartOnFreePort(first);
  HttpListener second(std::ref(handler));
  second.SetDefaultPort(port);
  try {
    // SO_REUSEADDR lets a bind pass old connections in TIME_WAIT but, on Linux, not a socket that
    // is still listening, so this one fails with EADDRINUSE.
    second.Start();
    FAIL() << "two listeners bound one port";
  } catch (const base::Error& error) {
    EXPECT_STREQ(error.what(), "Could not bind socket. Address and port are already in use.");
  }
  EXPECT_FALSE(second.Active());
  EXPECT_EQ(Exchange(port, "GET /query HTTP/1.1\r\n\r\n"), kReply1001);
}

TEST(ListenerTest, PortsOutsideTheTcpRangeFailWithThePlatformText) {
  RecordingHandler handler;
  HttpListener listener(std::ref(handler));
  // The range must be checked before the value is narrowed to 16 bits: 65536 and 1 << 30 would
  // both become 0 and quietly bind a free port, and -1 would become 65535.
  for (const std::int32_t port : {-1, 65536, 1 << 30}) {
    listener.SetDefaultPort(port);
    try {
      listener.Start();
      FAIL() << "port " << port << " bound";
    } catch (const base::Error& error) {
      EXPECT_STREQ(error.what(), "Invalid argument");
    }
    EXPECT_FALSE(listener.Active());
  }
}

TEST(ListenerTest, RestartsOnTheSamePortAndMovesToANewOne) {
  RecordingHandler handler;
  HttpListener listener(std::ref(handler));
  const std::int32_t port = StartOnFreePort(listener);
  // Served connections leave TIME_WAIT entries behind on the server's side.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Exchange(port, "GET /query HTTP/1.1\r\n\r\n"), kReply1001);
  listener.Stop();
  // Asks for the very port just released; without SO_REUSEADDR the TIME_WAIT entries would make
  // this bind fail.
  listener.SetDefaultPort(port);
  listener.Start();
  EXPECT_EQ(listener.BoundPort(), port);
  EXPECT_EQ(Exchange(port, "GET /query HTTP/1.1\r\n\r\n"), kReply1001);

  listener.Stop();
  listener.SetDefaultPort(0);
  listener.Start();
  const std::int32_t moved = listener.BoundPort();
  EXPECT_NE(moved, port);
  EXPECT_EQ(ConnectLocal(port), -1);
  EXPECT_EQ(Exchange(moved, "GET /query HTTP/1.1\r\n\r\n"), kReply1001);
}

TEST(ListenerTest, ServesManyConnectionsAtOnce) {
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  HttpListener listener([&](const Request&, Response& response) {
    const int now = ++inside;
    int seen = most_inside;
    // Raises the maximum without a lock. A failed exchange reloads seen: with now 5 and seen 3,
    // finding 4 means another try, finding 7 ends the loop.
    while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
    }
    // Holds each request inside the handler long enough for others to join it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --inside;
    response.text = "1";
  });
  const std::int32_t port = StartOnFreePort(listener);
  std::vector<std::future<std::optional<std::string>>> replies;
  for (int i = 0; i < 40; ++i) {
    // std::launch::async gives each client its own thread; a deferred call would run only in
    // get(), one client after the other.
    replies.push_back(std::async(std::launch::async,
                                 [port] { return Exchange(port, "GET / HTTP/1.1\r\n\r\n"); }));
  }
  for (auto& reply : replies) {
    const std::optional<std::string> text = reply.get();
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(text->ends_with("\r\n\r\n1"));
  }
  EXPECT_GT(most_inside.load(), 1) << "connections were served one after the other";
}

TEST(ListenerTest, SilentConnectionClosedAfterTheReadTimeout) {
  RecordingHandler handler;
  ListenerOptions options;
  options.read_timeout = std::chrono::milliseconds(100);
  HttpListener listener(std::ref(handler), options);
  const std::int32_t port = StartOnFreePort(listener);
  // Each stops half-way, then sends nothing more: the last one in a body that only
  // the client's close would end.
  for (const std::string partial :
       {"", "GET /query HTTP/1.1\r\n",
        "POST /add HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\nfir=a"}) {
    const int fd = ConnectLocal(port);
    ASSERT_GE(fd, 0);
    SendText(fd, partial);
    EXPECT_EQ(ReceiveUntilClosed(fd), "") << partial;
    close(fd);
  }
  // The unfinished body is the telling case: the same kind of request is served when the client
  // closes its side, so a time-out must not be taken for that close.
  EXPECT_TRUE(handler.requests().empty());
}

TEST(ListenerTest, StopClosesIdleConnectionsAndReturnsAtOnce) {
  RecordingHandler handler;
  HttpListener listener(std::ref(handler));
  const std::int32_t port = StartOnFreePort(listener);
  std::vector<int> idle;
  for (int i = 0; i < 5; ++i) idle.push_back(ConnectLocal(port));
  // A body sent until the client closes: the stop's shutdown is no such close.
  SendText(idle[0],
           "POST /add HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\nfir=a");
  // Every idle connection has its thread once one request behind them is served.
  ASSERT_EQ(Exchange(port, "GET /query HTTP/1.1\r\n\r\n"), kReply1001);
  // The shutdown makes each blocked recv return 0, just as a client's close would. For idle[0]
  // that looks like the end of its body, and only the changed stop count keeps the request from
  // the handler.
  listener.Stop();  // must not wait for the 60-second read time-out
  for (const int fd : idle) {
    EXPECT_EQ(ReceiveUntilClosed(fd), "");
    close(fd);
  }
  EXPECT_EQ(handler.requests().size(), 1u) << "only the complete request was served";
}

TEST(ListenerTest, StopGivesUpOnAHandlerThatDoesNotEnd) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ListenerOptions options;
  options.terminate_wait = std::chrono::milliseconds(300);
  auto listener = std::make_unique<HttpListener>(
      [&entered, released](const Request&, Response& response) {
        entered.set_value();
        released.wait();
        response.text = "late";
      },
      options);
  const std::int32_t port = StartOnFreePort(*listener);
  const int fd = ConnectLocal(port);
  SendText(fd, "GET / HTTP/1.1\r\n\r\n");
  // Stop must find the handler already running; a request still being read would be dropped by the
  // stop and nothing would time out.
  entered.get_future().wait();
  try {
    listener->Stop();
    FAIL() << "the stop did not time out";
  } catch (const base::Error& error) {
    EXPECT_STREQ(error.what(), "Terminate Thread Timeout");
  }
  EXPECT_FALSE(listener->Active());
  EXPECT_EQ(ConnectLocal(port), -1) << "the listening socket is closed in any case";
  // The failed Stop had already cleared the active flag, so the destructor returns at once instead
  // of waiting a second time.
  listener.reset();  // the late handler must not need the listener
  release.set_value();
  EXPECT_EQ(ReceiveUntilClosed(fd), "");  // its connection was shut down by the stop
  close(fd);
}

TEST(ListenerTest, ConnectionWithoutAThreadIsClosedAndTheListenerGoesOn) {
  RecordingHandler handler;
  ListenerOptions options;
  // pthread_create cannot map such a stack and fails, which leads StartConnection to its branch
  // that closes the connection.
  options.connection_stack_bytes = std::size_t{1} << 62;  // beyond any address space
  HttpListener listener(std::ref(handler), options);
  const std::int32_t port = StartOnFreePort(listener);
  EXPECT_EQ(Exchange(port, "GET /query HTTP/1.1\r\n\r\n"), "");
  // A second attempt shows that the accepting thread survived the first failure.
  EXPECT_EQ(Exchange(port, "GET /query HTTP/1.1\r\n\r\n"), "");
  EXPECT_TRUE(listener.Active());
  // Returns without a time-out only because the failed connections were taken off the count of
  // running threads again.
  listener.Stop();
}

// What came back for a GET of /query sent from `source` to `target`; nothing when
// the connection could not be made.
std::optional<std::string> QueryBetween(const char* source, const char* target, std::int32_t port) {
  const int fd = ConnectBetween(source, target, port);
  // Kept apart from an empty string, which means connected but closed without a reply.
  if (fd < 0) return std::nullopt;
  SendText(fd, "GET /query HTTP/1.1\r\n\r\n");
  std::optional<std::string> reply = ReceiveUntilClosed(fd);
  close(fd);
  return reply;
}

TEST(ListenerNetworkTest, ListensOnTheConfiguredAddressOnly) {
  RecordingHandler handler;
  HttpListener listener(std::ref(handler));
  listener.SetNetworkAccess(ParseNetworkAccess("127.0.0.2", std::nullopt));
  const std::int32_t port = StartOnFreePort(listener);
  EXPECT_EQ(QueryBetween("127.0.0.1", "127.0.0.2", port), kReply1001);
  EXPECT_EQ(QueryBetween("127.0.0.1", "127.0.0.1", port), std::nullopt) << "nothing listens there";

  // Back to every address at the next start.
  listener.Stop();
  listener.SetNetworkAccess({});
  listener.Start();
  // The default port is still 0, so the restart may have been given a different port.
  const std::int32_t again = listener.BoundPort();
  EXPECT_EQ(QueryBetween("127.0.0.1", "127.0.0.1", again), kReply1001);
  EXPECT_EQ(QueryBetween("127.0.0.2", "127.0.0.2", again), kReply1001);
}

// Clients outside the allowed networks are closed unanswered, their requests never
// reach the handler, and the log hears of them at most once per interval.
TEST(ListenerNetworkTest, RefusesClientsOutsideTheAllowedNetworksAndCountsThem) {
  struct Report {
    std::chrono::steady_clock::time_point at;
    std::string line;
  };
  // The log is called on the accepting thread, and a stop may call it once more for refusals not
  // yet reported, so the mutex and the list must outlive the listener.
  std::mutex mutex;
  std::vector<Report> reports;
  RecordingHandler handler;
  ListenerOptions options;
  options.refusal_report_interval = std::chrono::milliseconds(400);
  options.log = [&](const std::string& line) {
    std::scoped_lock lock(mutex);
    reports.push_back({std::chrono::steady_clock::now(), line});
  };
  HttpListener listener(std::ref(handler), options);
  listener.SetNetworkAccess(ParseNetworkAccess(std::nullopt, "127.0.0.2/32"));
  const std::int32_t port = StartOnFreePort(listener);

  EXPECT_EQ(QueryBetween("127.0.0.2", "127.0.0.1", port), kReply1001);
  // The first refusal is reported with a count of 1; the other four fall within the 400 ms
  // interval and stay pending.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(QueryBetween("127.0.0.1", "127.0.0.1", port), "") << "closed without a reply";
  }
  EXPECT_EQ(QueryBetween("127.0.0.2", "127.0.0.2", port), kReply1001);
  EXPECT_EQ(handler.requests().size(), 2u);

  // The first refusal is reported at once, the other four when the interval is over.
  const auto counted = [&] {
    std::scoped_lock lock(mutex);
    return reports.size();
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // No further connection arrives, so the second report depends on the accepting thread's poll
  // timing out when the interval ends. The ten seconds only bound a failing run.
  while (counted() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::scoped_lock lock(mutex);
  ASSERT_EQ(reports.size(), 2u);
  // The literal is split after \xF5 because the e that follows is a hexadecimal digit and would be
  // read as part of the escape.
  EXPECT_EQ(reports[0].line, "Conex\xF5" "es recusadas (fora de RedesPermitidas): 1, a \xFAltima de 127.0.0.1");
  EXPECT_EQ(reports[1].line, "Conex\xF5" "es recusadas (fora de RedesPermitidas): 4, a \xFAltima de 127.0.0.1");
  // The interval runs from a time taken just before the log is called, while the test stamps the
  // line inside the log. If the first stamp comes 3 ms late and the second at once, the gap
  // measures 397 ms, hence the 10 ms of slack.
  EXPECT_GE(reports[1].at - reports[0].at, std::chrono::milliseconds(390));
}

}  // namespace
}  // namespace http
