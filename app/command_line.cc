#include "app/command_line.h"

#include <algorithm>
#include <string_view>

namespace app {
namespace {

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

bool IsInitDbSwitch(std::string_view argument) {
  return !argument.empty() && (argument.front() == '-' || argument.front() == '/') &&
         EqualsIgnoringAsciiCase(argument.substr(1), "initdb");
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
  CommandLine command_line;
  command_line.silent = !arguments.empty() && arguments.front() == "-s";
  if (std::any_of(arguments.begin(), arguments.end(), IsInitDbSwitch)) {
    command_line.initdb_journal = arguments.back();
  }
  return command_line;
}

}  // namespace app
