#pragma once
// The folder of the running executable, where the server keeps every file (AppDir).
#include <string>

namespace base {

// With its trailing "/"; the current folder ("./") when the kernel does not say.
// Symbolic links to the executable are resolved: a link on the PATH gives the
// folder of the program it names.
std::string ExecutableFolder();

}  // namespace base
