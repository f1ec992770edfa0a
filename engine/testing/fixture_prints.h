#pragma once
// Test support: the real prints kept as fixtures under engine/testdata (their origin is
// in each folder's README), read by folder and name, e.g. "fvc2002db1b_102_1" of
// "matcher". For tests only: FP_SOURCE_DIR is the source tree's root, as the test
// targets define it.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "engine/finger_record.h"
#include "engine/fir_text.h"

namespace engine::testing_support {

// The fixture's first view; an empty view, and a test failure, when it does not decode.
inline FingerView ReadFixturePrint(const std::string& name, const std::string& folder = "matcher") {
  std::ifstream in(std::string(FP_SOURCE_DIR) + "/engine/testdata/" + folder + "/" + name + ".fir", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::optional<FingerRecord> record = DecodeFirText(text.str());
  if (!record || record->views.empty()) {
    ADD_FAILURE() << "fixture " << name << " does not decode";
    return {};
  }
  return record->views.front();
}

}  // namespace engine::testing_support
