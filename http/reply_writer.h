#pragma once
// The reply the listener sends for one request, byte for byte.
#include <string>

#include "http/http_listener.h"

namespace http {

// Runs the handler with a fresh reply record and returns the bytes to send: the
// handler's reply, or status 500 "Internal Server Error" with the message of
// whatever it threw. A HEAD request gets the same status line and headers (its
// Content-Length included) without the body.
std::string Respond(const Request& request, const Handler& handler);

// "HTTP/1.1 <code> <text>", then Connection, Content-Type, Content-Length (only for
// a non-empty body) and Server, each line ended by CR LF, an empty line, and the body
// exactly when `with_body`.
std::string FormatReply(const Response& response, bool with_body);

}  // namespace http
