// Feeds arbitrary bytes to the request reader, in pieces whose sizes the input's
// first byte chooses, and writes the reply for whatever request it yields. Checks
// what every served request must satisfy whatever the client sent, and that the way
// the bytes arrive changes nothing.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "http/reply_writer.h"
#include "http/request_decoder.h"

namespace {

class FuzzSource : public http::ByteSource {
 public:
  FuzzSource(const std::uint8_t* data, std::size_t size, std::size_t chunk)
      : data_(data), size_(size), chunk_(chunk) {}
  std::ptrdiff_t Receive(char* buffer, std::size_t capacity) override {
    const std::size_t count = std::min({capacity, chunk_, size_ - position_});
    std::memcpy(buffer, data_ + position_, count);
    position_ += count;
    return static_cast<std::ptrdiff_t>(count);
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t chunk_;
  std::size_t position_ = 0;
};

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 16;
  FuzzSource source(data + 1, size - 1, chunk);
  http::RequestLimits limits;
  limits.max_line_bytes = 256;  // small limits, so the fuzzer reaches them
  limits.max_header_lines = 8;
  limits.max_body_bytes = 512;
  const std::optional<http::Request> request = http::ReadRequest(source, limits);
  FuzzSource all_at_once(data + 1, size - 1, size);
  const std::optional<http::Request> same = http::ReadRequest(all_at_once, limits);
  Check(request.has_value() == same.has_value());
  if (!request) return 0;
  Check(request->method == same->method && request->path == same->path &&
        request->parameters == same->parameters);
  Check(request->method == "GET" || request->method == "POST" || request->method == "HEAD");
  for (const std::string& entry : request->parameters) {
    Check(entry.find('\0') == std::string::npos || std::memchr(data, 0, size) != nullptr);
  }
  const std::string reply = http::Respond(*request, [](const http::Request& r, http::Response& out) {
    if (r.path.size() % 2 == 1) throw std::runtime_error(r.path);
    out.text = r.Param("fir");
  });
  Check(reply.starts_with("HTTP/1.1 "));
  Check(reply.find("\r\n\r\n") != std::string::npos);
  return 0;
}
