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
std::string Fir(const std::string& name) {
  const fs::path path = fs::path(FP_SOURCE_DIR) / "engine" / "testdata" / "index_search" / (name + ".fir");
  std::ifstream in(path, std::ios::binary);
  // An unopened file would read as an empty text, which could pass for a fingerprint the engine
  // refuses, so a missing fixture stops the test here and names its path.
  if (!in) throw base::Error("missing fixture " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::u16string Wide(const std::string& fir) { return base::Cp1252ToUtf16(fir); }

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

class StoreEngineTest : public testing::Test {
 protected:
  // Each call opens a store on the same folder, so reopening after Destroy plays a restart. Log
  // lines of successive stores pile up in log_ until a test clears it.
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
  // A known COUNT makes the first new ID predictable, 41 + 1 = 42; without the file it would
  // follow from the tick count.
  std::ofstream(dir_ / "Digital.FID", std::ios::binary) << "[FID]\r\nCOUNT=41\r\n";
  const std::string first = Fir("fvc2002db2b_101_1");
  const std::string second = Fir("fvc2002db2b_101_2");
  const std::string other_finger = Fir("fvc2002db2b_102_1");

  std::unique_ptr<TDBDigital> store = Open();
  EXPECT_TRUE(fs::is_regular_file(dir_ / "Digital.FDB"));
  EXPECT_EQ(store->Identify(Wide(first)), -1);
  EXPECT_EQ(store->AddUser(first), 42);
  EXPECT_EQ(store->Identify(Wide(second)), 42);
  EXPECT_EQ(store->Identify(Wide(other_finger)), -1);
  EXPECT_EQ(store->AddUser(second), 42);  // the same finger is present already
  // Finding the finger present returns before the counter is touched, so COUNT moved once for the
  // two AddUser calls.
  EXPECT_EQ(ReadBytes(dir_ / "Digital.FID"), "[FID]\r\nCOUNT=42\r\n");
  store->Destroy();
  store.reset();

  store = Open();  // the database file holds the enrolment
  EXPECT_EQ(store->Identify(Wide(second)), 42);
  EXPECT_TRUE(store->RemoveUser(42));
  EXPECT_FALSE(store->RemoveUser(42));
  EXPECT_EQ(store->Identify(Wide(second)), -1);
  store->Destroy();
  store.reset();

  store = Open();
  EXPECT_EQ(store->Identify(Wide(second)), -1);
  store->Destroy();

  // The first Open in an empty folder logs three lines, at indexes 0 to 2, and Identify logs
  // nothing, so 3 and 4 are the lines of the two AddUser calls.
  const std::vector<std::string> enrolment_lines(log_.begin() + 3, log_.begin() + 5);
  EXPECT_EQ(enrolment_lines, (std::vector<std::string>{"Adicionando usu\xE1rio 42...", "Usu\xE1rio presente 42..."}));
}

TEST_F(StoreEngineTest, TextThatIsNoFingerprintIsNotEnrolled) {
  std::ofstream(dir_ / "Digital.FID", std::ios::binary) << "[FID]\r\nCOUNT=41\r\n";
  std::unique_ptr<TDBDigital> store = Open();
  EXPECT_EQ(store->AddUser("not a fingerprint"), -1);
  EXPECT_EQ(log_.back(), "Usu\xE1rio n\xE3o adicionado...");
  // COUNT is written after the engine accepts the FIR, so the 42 drawn for this attempt is not
  // spent.
  EXPECT_EQ(ReadBytes(dir_ / "Digital.FID"), "[FID]\r\nCOUNT=41\r\n");
  store->AddFirWithId(u"", 7);
  EXPECT_EQ(log_.back(), "Usu\xE1rio n\xE3o adicionado...");
  store->Destroy();
}

TEST_F(StoreEngineTest, UnreadableDatabaseIsMovedAsideWithAnErrorLineNamingTheNewFile) {
  std::ofstream(dir_ / "Digital.FDB", std::ios::binary) << "not a database of ours";
  std::unique_ptr<TDBDigital> store = Open();
  const std::string database = app_dir_ + "Digital.FDB";
  // The literal is split after \xF4 because the d and e that follow are hexadecimal digits and
  // would be read as part of the escape.
  const std::string prefix = "Erro: a base de dados " + database + " n\xE3o p\xF4" "de ser lida e foi renomeada para ";
  // The database file exists, so no creation line is logged: two loading lines and the error make
  // three. The size is asserted because log_[2] is read next.
  ASSERT_EQ(log_.size(), 3u);
  ASSERT_TRUE(log_[2].starts_with(prefix)) << log_[2];
  const std::string aside = log_[2].substr(prefix.size());
  EXPECT_TRUE(aside.starts_with(database + ".unreadable-")) << aside;
  EXPECT_EQ(ReadBytes(aside), "not a database of ours") << "the old content is kept there";
  EXPECT_TRUE(fs::is_regular_file(dir_ / "Digital.FDB")) << "an empty database in its place";
  store->Destroy();

  log_.clear();
  store = Open();
  // The constructor saved a new database to the old path, so the second opening finds a readable
  // file and logs no error.
  EXPECT_EQ(log_, (std::vector<std::string>{"Carregando componente ActiveX...", "Carregando base de dados..."}));
  store->Destroy();
}

}  // namespace
}  // namespace store
