#pragma once
// The one exception type of the program. Its message is the system's own text,
// as Windows-1252 bytes, exactly as it is logged or sent to a client.
#include <stdexcept>
#include <string>

namespace base {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace base
