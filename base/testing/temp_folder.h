#pragma once
// Test support: a fresh folder under the system's temporary directory for one test,
// removed with everything in it when the object goes, also when the test made parts
// of it read-only. mkdtemp gives every test (and every test process) its own name.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace base::testing_support {

class TempFolder {
 public:
  // `prefix` names the folder after the test that made it, for whoever finds one left.
  explicit TempFolder(std::string_view prefix = "fp_test") {
    std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + ".XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // With its trailing "/", as the program's AppDir is given.
  std::string dir() const { return path_.string() + "/"; }
  std::string File(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace base::testing_support
