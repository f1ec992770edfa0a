#pragma once
// fir-tool: FIR texts from records and minutiae listings and back, and matcher scores
// and error rates on the development data. `args` are the command-line arguments
// after the program name; the return value is the process exit status (0 done,
// 1 failed with a message on `err`, 2 wrong usage). See docs/fir-format.md.
#include <ostream>
#include <string>
#include <vector>

namespace tools {

int RunFirTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tools
