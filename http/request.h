#pragma once
// One HTTP request as the handler sees it, decoded (request_decoder.h reads it from
// the connection; the listener hands it to the handler).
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

}  // namespace http
