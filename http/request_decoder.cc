#include "http/request_decoder.h"

#include <algorithm>

#include "base/ascii_text.h"
#include "base/integer_text.h"

namespace http {
namespace {

// Room is made for received bytes one chunk at a time, never for a declared length
// that has not arrived.
constexpr std::size_t kReceiveChunk = 8192;
constexpr std::size_t kBodyChunk = 64 * 1024;

// Header and parameter names compare in ASCII letter case only (base/ascii_text.h):
// the names the system looks up are plain ASCII.
using base::AsciiLower;
using base::AsciiUpper;
using base::TrimBlanks;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Buffered reading of lines and bodies from a ByteSource. Every read stops at its
// limit, so a client can make the reader hold no more than the limit plus one chunk.
class Reader {
 public:
  explicit Reader(ByteSource& source) : source_(source) {}

  // The bytes before the next line feed, a carriage return right before it dropped;
  // nothing when more than `max_bytes` come before it or the source ends first.
  std::optional<std::string> ReadLine(std::size_t max_bytes) {
    std::size_t scanned = 0;  // buffered bytes already known to hold no line feed
    while (true) {
      const std::size_t feed = buffer_.find('\n', begin_ + scanned);
      if (feed != std::string::npos) {
        if (feed - begin_ > max_bytes) return std::nullopt;
        std::string line = buffer_.substr(begin_, feed - begin_);
        begin_ = feed + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      scanned = buffer_.size() - begin_;
      if (scanned > max_bytes) return std::nullopt;
      if (!Fill()) return std::nullopt;
    }
  }

  // Exactly `count` bytes; nothing when the source ends first.
  std::optional<std::string> ReadExactly(std::size_t count) {
    std::string body = TakeBuffered(count);
    while (body.size() < count) {
      if (ReceiveInto(body, std::min(kBodyChunk, count - body.size())) != Received::kData) {
        return std::nullopt;
      }
    }
    return body;
  }

  // Everything until the peer closes; nothing when that is more than `max_bytes` or
  // the source fails (a time-out is no close).
  std::optional<std::string> ReadToEnd(std::size_t max_bytes) {
    std::string body = TakeBuffered(max_bytes + 1);
    while (body.size() <= max_bytes) {
      switch (ReceiveInto(body, std::min(kBodyChunk, max_bytes + 1 - body.size()))) {
        case Received::kData:
          break;
        case Received::kClosed:
          return body;
        case Received::kFailed:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }

 private:
  bool Fill() {
    if (begin_ > 0 && begin_ * 2 >= buffer_.size()) {
      buffer_.erase(0, begin_);
      begin_ = 0;
    }
    return ReceiveInto(buffer_, kReceiveChunk) == Received::kData;
  }

  enum class Received { kData, kClosed, kFailed };

  // Appends up to `most` received bytes to `target`.
  Received ReceiveInto(std::string& target, std::size_t most) {
    const std::size_t old_size = target.size();
    target.resize(old_size + most);
    const std::ptrdiff_t got = source_.Receive(target.data() + old_size, most);
    target.resize(old_size + static_cast<std::size_t>(std::max<std::ptrdiff_t>(got, 0)));
    if (got > 0) return Received::kData;
    return got == 0 ? Received::kClosed : Received::kFailed;
  }

  std::string TakeBuffered(std::size_t most) {
    const std::size_t count = std::min(most, buffer_.size() - begin_);
    std::string taken = buffer_.substr(begin_, count);
    begin_ += count;
    return taken;
  }

  ByteSource& source_;
  std::string buffer_;
  std::size_t begin_ = 0;
};

struct Header {
  std::string name;
  std::string value;  // blanks around it removed
};

const std::string* FindHeader(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& header : headers) {
    if (base::EqualsIgnoringAsciiCase(header.name, name)) return &header.value;
  }
  return nullptr;
}

// A header line is "name: value"; a line without a colon names nothing and is
// passed over.
std::optional<Header> ParseHeaderLine(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return Header{std::string(TrimBlanks(line.substr(0, colon))),
                std::string(TrimBlanks(line.substr(colon + 1)))};
}

bool IsServedMethod(std::string_view method) {
  return method == "GET" || method == "POST" || method == "HEAD";
}

// Only the Basic scheme is accepted; its credentials grant nothing and nothing
// reads them, so they are not decoded.
bool AuthorizationAccepted(const std::vector<Header>& headers) {
  const std::string* authorization = FindHeader(headers, "Authorization");
  if (authorization == nullptr) return true;
  const std::string_view value = *authorization;
  return base::EqualsIgnoringAsciiCase(value.substr(0, value.find(' ')), "Basic");
}

bool IsFormEncoded(const std::vector<Header>& headers) {
  const std::string* content_type = FindHeader(headers, "Content-Type");
  if (content_type == nullptr) return false;
  std::string lowered = *content_type;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), AsciiLower);
  return lowered == "application/x-www-form-urlencoded";
}

}  // namespace

std::string Request::Param(const std::string& name) const {
  for (const std::string& entry : parameters) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos) continue;
    if (base::EqualsIgnoringAsciiCase(std::string_view(entry).substr(0, equals), name)) {
      return entry.substr(equals + 1);
    }
  }
  return {};
}

std::string DecodeUrlText(std::string_view text) {
  std::string spaced(text);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  std::string decoded;
  decoded.reserve(spaced.size());
  for (std::size_t i = 0; i < spaced.size(); ++i) {
    if (spaced[i] != '%') {
      decoded.push_back(spaced[i]);
      continue;
    }
    // The escape takes the two characters after "%", or the one that is left at
    // the end of the text; whatever does not give a byte of 1..255 is dropped with
    // it, so no escape can produce a NUL byte.
    const std::size_t digits = std::min<std::size_t>(2, spaced.size() - i - 1);
    int value = digits == 0 ? -1 : 0;
    for (std::size_t k = 1; k <= digits && value >= 0; ++k) {
      const int digit = HexValue(spaced[i + k]);
      value = digit < 0 ? -1 : value * 16 + digit;
    }
    if (value > 0) decoded.push_back(static_cast<char>(value));
    i += digits;
  }
  return decoded;
}

std::string PathFromTarget(std::string_view path_part) {
  std::string path(path_part);
  std::replace(path.begin(), path.end(), '\\', '/');
  // An absolute-form target ("http://host:port/path") keeps its path only.
  const std::size_t scheme_end = path.find("://");
  if (scheme_end != std::string::npos) {
    const std::size_t slash = path.find('/', scheme_end + 3);
    path = slash == std::string::npos ? std::string() : path.substr(slash);
  }
  return DecodeUrlText(path);
}

void AppendParameters(std::string_view source, std::vector<std::string>& entries) {
  if (source.empty()) return;
  while (true) {
    const std::size_t amp = source.find('&');
    entries.push_back(DecodeUrlText(source.substr(0, amp)));
    if (amp == std::string_view::npos) return;
    source.remove_prefix(amp + 1);
  }
}

std::optional<Request> ReadRequest(ByteSource& source, const RequestLimits& limits) {
  Reader reader(source);
  const std::optional<std::string> request_line = reader.ReadLine(limits.max_line_bytes);
  if (!request_line) return std::nullopt;
  const std::size_t first_space = request_line->find(' ');
  if (first_space == std::string::npos) return std::nullopt;
  const std::size_t last_space = request_line->rfind(' ');

  Request request;
  request.method = request_line->substr(0, first_space);
  std::transform(request.method.begin(), request.method.end(), request.method.begin(), AsciiUpper);
  if (!IsServedMethod(request.method)) return std::nullopt;
  const std::string target =
      first_space == last_space ? std::string()
                                : request_line->substr(first_space + 1, last_space - first_space - 1);

  std::vector<Header> headers;
  for (std::size_t header_lines = 0;; ++header_lines) {
    const std::optional<std::string> line = reader.ReadLine(limits.max_line_bytes);
    if (!line) return std::nullopt;
    if (line->empty()) break;
    if (header_lines == limits.max_header_lines) return std::nullopt;
    if (std::optional<Header> header = ParseHeaderLine(*line)) headers.push_back(std::move(*header));
  }
  if (!AuthorizationAccepted(headers)) return std::nullopt;

  std::string body;
  // An absent, invalid or negative length reads as -1: a POST then sends its body
  // until it closes; other methods have none.
  const std::string* length_text = FindHeader(headers, "Content-Length");
  const std::int32_t length = length_text == nullptr ? -1 : base::IntegerTextOr(*length_text, -1);
  if (length > 0) {
    if (static_cast<std::size_t>(length) > limits.max_body_bytes) return std::nullopt;
    std::optional<std::string> exact = reader.ReadExactly(static_cast<std::size_t>(length));
    if (!exact) return std::nullopt;
    body = std::move(*exact);
  } else if (length < 0 && request.method == "POST") {
    std::optional<std::string> rest = reader.ReadToEnd(limits.max_body_bytes);
    if (!rest) return std::nullopt;
    body = std::move(*rest);
  }

  const std::size_t question = target.find('?');
  const std::string_view target_view = target;
  const std::string_view query =
      question == std::string::npos ? std::string_view() : target_view.substr(question + 1);
  // A form-encoded body carries the parameters; a query sent with it follows as
  // entries of its own, so neither text runs into the other.
  if (IsFormEncoded(headers)) AppendParameters(body, request.parameters);
  AppendParameters(query, request.parameters);
  request.path = PathFromTarget(target_view.substr(0, question));
  return request;
}

}  // namespace http
