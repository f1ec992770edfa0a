/*
 * Runs a handler and turns what it filled in, or what it threw, into the text of one reply that
 * announces the connection will close.
 */
#include "http/reply_writer.h"

#include <exception>

namespace http {
namespace {

// Clients have always seen this server name; keep it.
constexpr char kServerName[] = "Indy/9.00.10";

}  // namespace

std::string Respond(const Request& request, const Handler& handler) {
  Response response;
  try {
    handler(request, response);
  } catch (const std::exception& error) {
    // Only these three fields are replaced; a content type the handler set before throwing stays
    // in the reply.
    response.status_code = 500;
    response.status_text = "Internal Server Error";
    response.text = error.what();
  } catch (...) {
    response.status_code = 500;
    response.status_text = "Internal Server Error";
    // Drops text the handler had already written; with none left, FormatReply also omits
    // Content-Length.
    response.text.clear();
  }
  return FormatReply(response, request.method != "HEAD");
}

std::string FormatReply(const Response& response, bool with_body) {
  std::string reply = "HTTP/1.1 " + std::to_string(response.status_code) + " " +
                      response.status_text + "\r\n";
  reply += "Connection: close\r\n";
  reply += "Content-Type: " + response.content_type + "\r\n";
  if (!response.text.empty()) {
    reply += "Content-Length: " + std::to_string(response.text.size()) + "\r\n";
  }
  reply += std::string("Server: ") + kServerName + "\r\n\r\n";
  if (with_body) reply += response.text;
  return reply;
}

}  // namespace http
