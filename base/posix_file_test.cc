#include "base/posix_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/error.h"
#include "base/testing/temp_folder.h"

namespace base {
namespace {

TEST(ReadWholeFileTest, GivesEveryByteOfSmallAndLargeFilesAndNamesWhatItCannotRead) {
  const testing_support::TempFolder folder("read_whole_file");
  // Bytes a text read would alter (NUL, CR LF, high bytes), and a file longer than one
  // read buffer, so that the read loop runs more than once.
  const std::string small("a\0b\r\n\xE9\xFF", 7);
  const std::string large = [] {
    std::string bytes(300000, 'x');
    for (std::size_t i = 0; i < bytes.size(); i += 977) bytes[i] = static_cast<char>(i % 251);
    return bytes;
  }();
  for (const std::string* bytes : {&small, &large}) {
    const std::string path = folder.File("bytes");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << *bytes;
    EXPECT_EQ(ReadWholeFile(path), *bytes);
  }
  std::ofstream(folder.File("empty"), std::ios::binary);
  EXPECT_EQ(ReadWholeFile(folder.File("empty")), "");

  const std::string missing = folder.File("missing");
  try {
    ReadWholeFile(missing);
    ADD_FAILURE() << "a missing file was read";
  } catch (const Error& error) {
    EXPECT_EQ(std::string(error.what()), "cannot read " + missing);
  }
  EXPECT_THROW(ReadWholeFile(folder.dir()), Error) << "a folder is not a file";
}

}  // namespace
}  // namespace base
