#pragma once
// The HTTP listener: one accepting thread, one thread per connection, one request
// per connection. Start/Stop are called from one thread (the window's).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace http {

struct Request {
  std::string method;                   // upper case
  std::string path;                     // decoded
  std::vector<std::string> parameters;  // decoded "name=value" entries, in order
  // The text after the first "=" of the first entry whose name matches (letter case
  // ignored); empty when none does.
  std::string Param(const std::string& name) const;
};

struct Response {
  int status_code = 200;
  std::string status_text = "OK";
  std::string content_type = "text/html";
  std::string text;  // the body bytes
};

// Called on the connection's thread; an exception becomes a status-500 reply
// carrying its message.
using Handler = std::function<void(const Request&, Response&)>;

class HttpListener {
 public:
  explicit HttpListener(Handler handler);
  ~HttpListener();  // stops, ignoring a time-out
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  void SetDefaultPort(std::int32_t port);  // while stopped
  std::int32_t DefaultPort() const;
  // Throws base::Error("Could not bind socket. Address and port are already in use.")
  // or the platform's socket error text. Starting a running listener does nothing.
  void Start();
  // Closes the listening socket and every connection, then waits up to 5,000 ms for
  // the connection threads; throws base::Error("Terminate Thread Timeout") after.
  void Stop();
  bool Active() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
