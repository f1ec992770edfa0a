#pragma once
// A matching engine that takes every enrolment, finds nobody and keeps nothing, for
// measuring and fuzzing what runs around the engine (the store, the journal replay).
// It counts the enrolments it was given.
#include <cstdint>
#include <string>

#include "engine/index_search.h"

namespace engine::testing_support {

class NullIndexSearch final : public IndexSearch {
 public:
  void LoadDBFromFile(const std::string&) override {}
  void SaveDBToFile(const std::string&) override {}
  void ClearDB() override {}
  void IdentifyUser(const std::u16string&, std::int32_t) override {}
  void AddFIR(const std::u16string&, std::int32_t) override { ++added_; }
  void RemoveData(std::int32_t, std::int32_t, std::int32_t) override {}
  std::int32_t ErrorCode() const override { return 0; }
  std::int32_t UserID() const override { return -1; }

  int added() const { return added_; }

 private:
  int added_ = 0;
};

}  // namespace engine::testing_support
