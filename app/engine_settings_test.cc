/*
 * Checks how the text of a settings file becomes gallery options, and that the factory yields an
 * engine with or without usable settings. Each table row is written to a file in a fresh temporary
 * folder, read back through ProfileFile and compared with the two expected options. The factory
 * test looks only at whether an engine comes back, not at the options inside it.
 */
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

// Of type size_t so that products such as 8192 * kMiB are not computed in int.
constexpr std::size_t kMiB = std::size_t{1} << 20;

struct SettingsCase {
  const char* name;
  std::optional<std::string> config;  // config.ini's bytes; nothing: no file
  std::size_t expected_template_bytes;
  bool expected_keep_triangles;
};

// Rows that set one key also expect the other's default, so a mix-up of the two shows. "$100" is
// hexadecimal, 256 MiB; "1 GB" is not taken as 1 but as no integer at all, which gives 2048.
const SettingsCase kSettingsCases[] = {
    {"NoFile", std::nullopt, 2048 * kMiB, true},
    {"NoKeys", "[Servidor]\r\nPorta=9192\r\n", 2048 * kMiB, true},
    {"NoTemplates", "[Servidor]\r\nMemoriaModelos=0\r\n", 0, true},
    {"Decimal", "[Servidor]\r\nMemoriaModelos=512\r\n", 512 * kMiB, true},
    {"HexadecimalAndCase", "[servidor]\r\nmemoriamodelos=$100\r\n", 256 * kMiB, true},
    {"LargerThanFourGiB", "[Servidor]\r\nMemoriaModelos=8192\r\n", 8192 * kMiB, true},
    {"NegativeBudget", "[Servidor]\r\nMemoriaModelos=-1\r\n", 2048 * kMiB, true},
    {"BudgetNotAnInteger", "[Servidor]\r\nMemoriaModelos=1 GB\r\n", 2048 * kMiB, true},
    {"OtherSection", "[Outro]\r\nMemoriaModelos=1\r\nGuardarTriangulos=0\r\n", 2048 * kMiB, true},
    {"TrianglesOff", "[Servidor]\r\nGuardarTriangulos=0\r\n", 2048 * kMiB, false},
    {"TrianglesOn", "[Servidor]\r\nGuardarTriangulos=1\r\n", 2048 * kMiB, true},
    {"TrianglesAnyOtherInteger", "[Servidor]\r\nGuardarTriangulos=-1\r\n", 2048 * kMiB, true},
    {"TrianglesNotAnInteger", "[Servidor]\r\nGuardarTriangulos=nao\r\n", 2048 * kMiB, true},
    {"Both", "[Servidor]\r\nMemoriaModelos=64\r\nGuardarTriangulos=0\r\n", 64 * kMiB, false},
};

class EngineSettingsTest : public testing::TestWithParam<SettingsCase> {};

TEST_P(EngineSettingsTest, GiveTheGalleryOptions) {
  const base::testing_support::TempFolder folder;
  const std::string path = folder.File("config.ini");
  // Without config nothing is created, and the read then meets a missing file.
  if (GetParam().config) std::ofstream(path, std::ios::binary) << *GetParam().config;
  const engine::GalleryOptions options = GalleryOptionsFrom(base::ProfileFile(path));
  EXPECT_EQ(options.prepared_bytes, GetParam().expected_template_bytes);
  EXPECT_EQ(options.keep_triangles, GetParam().expected_keep_triangles);
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineSettingsTest, testing::ValuesIn(kSettingsCases),
                         base::testing_support::CaseName());

TEST(EngineFactory, GivesAnEngineWhateverTheSettingsSay) {
  const base::testing_support::TempFolder folder;
  const std::string path = folder.File("config.ini");
  const store::EngineFactory factory = EngineFactoryFor(path);
  // No config.ini exists yet at this first call; the second finds one with an unreadable number.
  std::unique_ptr<engine::IndexSearch> first = factory();
  ASSERT_NE(first, nullptr);
  std::ofstream(path, std::ios::binary) << "[Servidor]\r\nMemoriaModelos=nonsense\r\n";
  EXPECT_NE(factory(), nullptr) << "a value that cannot be read gives the default, never no engine";
}

}  // namespace
}  // namespace app
