/*
 * Runs the tool on the process's arguments and exits with its status.
 */
#include <iostream>

#include "tools/fir_tool.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  return tools::RunFirTool(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
