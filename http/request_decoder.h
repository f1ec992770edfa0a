#pragma once
// Reading and decoding one HTTP request as the listener serves it, apart from any
// socket so that every rule can be tested byte for byte.
//
// What a client may send is bounded: a line of more than 16,384 bytes before its
// line feed, more than 100 header lines, or a body of more than 16 MiB (declared, or
// read until the client closes) ends the connection without a reply, before the
// rest is read or room is made for it.
//
// Parameters come from the query text, or, when Content-Type is exactly (letter case
// aside) "application/x-www-form-urlencoded", from the body followed by the query
// text's own entries, so that neither runs into the other.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"

namespace http {

// Where the request's bytes come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `capacity` bytes into `buffer`, and their count; 0 when the peer has
  // closed its side; a negative value when the wait has timed out or the connection
  // has failed.
  virtual std::ptrdiff_t Receive(char* buffer, std::size_t capacity) = 0;
};

struct RequestLimits {
  std::size_t max_line_bytes = 16'384;
  std::size_t max_header_lines = 100;
  std::size_t max_body_bytes = 16 * 1024 * 1024;
};

// The request to hand to the handler, or nothing when the connection is to be
// closed without a reply: no space in the request line, a method other than GET,
// POST and HEAD, an authorization scheme other than Basic, a limit passed, or a
// client that closed before the request was complete.
std::optional<Request> ReadRequest(ByteSource& source, const RequestLimits& limits = {});

// The decoding of parameters and paths: "+" becomes a space, then "%XY" with two
// hexadecimal digits of a value 1..255 becomes that byte and any other "%" with the
// (up to) two characters after it is dropped; a "%" followed by only one character
// reads that one as the value.
std::string DecodeUrlText(std::string_view text);

// The decoded path of a request target's part before "?".
std::string PathFromTarget(std::string_view path_part);

// The decoded entries of a parameter text cut at every "&" (empty pieces kept as
// empty entries); appended to `entries`. An empty text adds nothing.
void AppendParameters(std::string_view source, std::vector<std::string>& entries);

}  // namespace http
