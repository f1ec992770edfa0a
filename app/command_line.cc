/*
 * Reads the program's arguments in two independent ways: as a request for a text, which InfoText
 * answers, or as the settings of a normal start. Neither parser keeps state or reports an error;
 * an argument that matches nothing is passed over and leaves the defaults. Only the journal switch
 * is looked for through the whole list, the others count in first place alone.
 */
#include "app/command_line.h"

#include <algorithm>
#include <string_view>

#include "base/ascii_text.h"

namespace app {
namespace {

using base::EqualsIgnoringAsciiCase;

// Exactly one leader is cut off before the comparison: "/INITDB" leaves "INITDB" and matches,
// while "--initdb" leaves "-initdb" and does not. The empty check has to come first, since front()
// needs a character.
bool IsInitDbSwitch(std::string_view argument) {
  return !argument.empty() && (argument.front() == '-' || argument.front() == '/') &&
         EqualsIgnoringAsciiCase(argument.substr(1), "initdb");
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
  CommandLine command_line;
  command_line.silent = !arguments.empty() && arguments.front() == "-s";
  if (std::any_of(arguments.begin(), arguments.end(), IsInitDbSwitch)) {
    // A match proves the list is not empty, so back() is valid. The switch may itself be last:
    // {"-s", "-initdb"} gives the journal "-initdb".
    command_line.initdb_journal = arguments.back();
  }
  return command_line;
}

InfoRequest ParseInfoRequest(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return InfoRequest::kNone;
  if (arguments.front() == "--version") return InfoRequest::kVersion;
  if (arguments.front() == "--help") return InfoRequest::kHelp;
  return InfoRequest::kNone;
}

std::string InfoText(InfoRequest request) {
  switch (request) {
    case InfoRequest::kNone:
      return "";
    case InfoRequest::kVersion:
      return "fingerprint-server " FP_VERSION "\n";
    case InfoRequest::kHelp:
      return "usage: fingerprint-server [-s] [-initdb JOURNAL]\n"
             "       fingerprint-server --version | --help\n"
             "Fingerprint identification server: the window, the fingerprint database and\n"
             "the HTTP listener (GET/POST /query, /add, /remove). Every file lives beside\n"
             "the executable: config.ini (section Servidor: Porta, Precisao,\n"
             "RecarregarAoEntrar, EnderecoEscuta, RedesPermitidas, MemoriaModelos,\n"
             "GuardarTriangulos), Digital.FDB, Digital.FID, db.ini and the daily logs.\n"
             "  -s          (first argument) log to the daily file logdd-mm-yyyy.log\n"
             "  -initdb     replay the journal named by the last argument at start\n"
             "  --version   print the version and exit\n"
             "  --help      print this text and exit\n"
             "Without a display it runs on the offscreen platform and writes its log\n"
             "lines to standard output; SIGTERM or SIGINT saves and ends it.\n"
             "See docs/operations.md.\n";
  }
  return "";
}

}  // namespace app
