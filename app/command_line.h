#pragma once
// The program's two command-line switches. Arguments come already split (argv
// without the program's own name).
#include <optional>
#include <string>
#include <vector>

namespace app {

struct CommandLine {
  // "-s", exactly and with its case, as the first argument: log to the daily file.
  bool silent = false;
  // With a switch "initdb" anywhere ("-" or "/" then initdb in any case): the journal
  // to replay at the first activation, the last argument taken unchanged.
  std::optional<std::string> initdb_journal;
};

CommandLine ParseCommandLine(const std::vector<std::string>& arguments);

// "--version" or "--help" as the first argument asks for a text on standard output
// instead of a server; anything else is the command line above. Checked before the
// program starts anything.
enum class InfoRequest { kNone, kVersion, kHelp };
InfoRequest ParseInfoRequest(const std::vector<std::string>& arguments);
// The text for the request (ends in a line feed); empty for kNone.
std::string InfoText(InfoRequest request);

}  // namespace app
