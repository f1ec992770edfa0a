#include "app/engine_settings.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "base/testing/named_cases.h"
#include "base/testing/temp_folder.h"
#include "engine/index_search.h"

namespace app {
namespace {

using base::testing_support::PrintTo;

constexpr std::size_t kMiB = std::size_t{1} << 20;

struct KeptTemplatesCase {
  const char* name;
  std::optional<std::string> config;  // config.ini's bytes; nothing: no file
  std::size_t expected_bytes;
};

const KeptTemplatesCase kKeptTemplatesCases[] = {
    {"NoFile", std::nullopt, 2048 * kMiB},
    {"NoKey", "[Servidor]\r\nPorta=9192\r\n", 2048 * kMiB},
    {"Zero", "[Servidor]\r\nMemoriaModelos=0\r\n", 0},
    {"Decimal", "[Servidor]\r\nMemoriaModelos=512\r\n", 512 * kMiB},
    {"HexadecimalAndCase", "[servidor]\r\nmemoriamodelos=$100\r\n", 256 * kMiB},
    {"LargerThanFourGiB", "[Servidor]\r\nMemoriaModelos=8192\r\n", 8192 * kMiB},
    {"Negative", "[Servidor]\r\nMemoriaModelos=-1\r\n", 2048 * kMiB},
    {"NotAnInteger", "[Servidor]\r\nMemoriaModelos=1 GB\r\n", 2048 * kMiB},
    {"OtherSection", "[Outro]\r\nMemoriaModelos=1\r\n", 2048 * kMiB},
};

class KeptTemplatesSettingTest : public testing::TestWithParam<KeptTemplatesCase> {};

TEST_P(KeptTemplatesSettingTest, BoundsTheKeptTemplates) {
  const base::testing_support::TempFolder folder;
  const std::string path = folder.File("config.ini");
  if (GetParam().config) std::ofstream(path, std::ios::binary) << *GetParam().config;
  EXPECT_EQ(GalleryOptionsFrom(base::ProfileFile(path)).prepared_bytes, GetParam().expected_bytes);
}

INSTANTIATE_TEST_SUITE_P(Cases, KeptTemplatesSettingTest, testing::ValuesIn(kKeptTemplatesCases),
                         base::testing_support::CaseName());

TEST(EngineFactory, GivesAnEngineWhateverTheSettingsSay) {
  const base::testing_support::TempFolder folder;
  const std::string path = folder.File("config.ini");
  const store::EngineFactory factory = EngineFactoryFor(path);
  std::unique_ptr<engine::IndexSearch> first = factory();
  ASSERT_NE(first, nullptr);
  std::ofstream(path, std::ios::binary) << "[Servidor]\r\nMemoriaModelos=nonsense\r\n";
  EXPECT_NE(factory(), nullptr) << "a value that cannot be read gives the default, never no engine";
}

}  // namespace
}  // namespace app
