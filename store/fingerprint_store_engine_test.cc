// TDBDigital over the real engine and real FIR texts: enrol, identify, find the
// enrolled user again after a restart, remove.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/cp1252.h"
#include "base/testing/temp_folder.h"
#include "base/error.h"
#include "engine/index_search.h"
#include "store/fingerprint_store.h"

namespace store {
namespace {

namespace fs = std::filesystem;

// Impressions of fingers of one FVC2002 set (see engine/testdata/index_search/README.md).
std::u16string Fir(const std::string& name) {
  const fs::path path = fs::path(FP_SOURCE_DIR) / "engine" / "testdata" / "index_search" / (name + ".fir");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw base::Error("missing fixture " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return base::Cp1252ToUtf16(text.str());
}

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

class StoreEngineTest : public testing::Test {
 protected:
  std::unique_ptr<TDBDigital> Open() {
    return std::make_unique<TDBDigital>(
        "Digital", app_dir_, [this](const std::string& message) { log_.push_back(message); },
        [] { return engine::CreateIndexSearch(); });
  }

  const base::testing_support::TempFolder folder_{"fingerprint_store_engine_test"};
  const fs::path dir_ = folder_.path();
  const std::string app_dir_ = folder_.dir();
  std::vector<std::string> log_;
};

TEST_F(StoreEngineTest, EnrolIdentifyRestartRemove) {
  std::ofstream(dir_ / "Digital.FID", std::ios::binary) << "[FID]\r\nCOUNT=41\r\n";
  const std::u16string first = Fir("fvc2002db2b_101_1");
  const std::u16string second = Fir("fvc2002db2b_101_2");
  const std::u16string other_finger = Fir("fvc2002db2b_102_1");

  std::unique_ptr<TDBDigital> store = Open();
  EXPECT_TRUE(fs::is_regular_file(dir_ / "Digital.FDB"));
  EXPECT_EQ(store->Identify(first), -1);
  EXPECT_EQ(store->AddUser(first), 42);
  EXPECT_EQ(store->Identify(second), 42);
  EXPECT_EQ(store->Identify(other_finger), -1);
  EXPECT_EQ(store->AddUser(second), 42);  // the same finger is present already
  EXPECT_EQ(ReadBytes(dir_ / "Digital.FID"), "[FID]\r\nCOUNT=42\r\n");
  store->Destroy();
  store.reset();

  store = Open();  // the database file holds the enrolment
  EXPECT_EQ(store->Identify(second), 42);
  EXPECT_TRUE(store->RemoveUser(42));
  EXPECT_FALSE(store->RemoveUser(42));
  EXPECT_EQ(store->Identify(second), -1);
  store->Destroy();
  store.reset();

  store = Open();
  EXPECT_EQ(store->Identify(second), -1);
  store->Destroy();

  const std::vector<std::string> enrolment_lines(log_.begin() + 3, log_.begin() + 5);
  EXPECT_EQ(enrolment_lines, (std::vector<std::string>{"Adicionando usu\xE1rio 42...", "Usu\xE1rio presente 42..."}));
}

TEST_F(StoreEngineTest, TextThatIsNoFingerprintIsNotEnrolled) {
  std::ofstream(dir_ / "Digital.FID", std::ios::binary) << "[FID]\r\nCOUNT=41\r\n";
  std::unique_ptr<TDBDigital> store = Open();
  EXPECT_EQ(store->AddUser(u"not a fingerprint"), -1);
  EXPECT_EQ(log_.back(), "Usu\xE1rio n\xE3o adicionado...");
  EXPECT_EQ(ReadBytes(dir_ / "Digital.FID"), "[FID]\r\nCOUNT=41\r\n");
  store->AddFirWithId(u"", 7);
  EXPECT_EQ(log_.back(), "Usu\xE1rio n\xE3o adicionado...");
  store->Destroy();
}

}  // namespace
}  // namespace store
