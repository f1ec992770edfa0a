#include "app/command_line.h"

#include <algorithm>
#include <string_view>

#include "base/ascii_text.h"

namespace app {
namespace {

using base::EqualsIgnoringAsciiCase;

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
