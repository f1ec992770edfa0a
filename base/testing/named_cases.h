#pragma once
// Test support for tables of cases (TEST_P over a struct with a `name`): the case's
// name is both the test's name and what GoogleTest prints as its value, so test
// names stay readable and the same from build to build, never a dump of the
// struct's bytes.
//
//   using base::testing_support::PrintTo;   // beside the case struct, for GoogleTest
//   INSTANTIATE_TEST_SUITE_P(Cases, SomeTest, ValuesIn(kCases), base::testing_support::CaseName());
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace base::testing_support {

template <typename Case>
  requires requires(const Case& c) { std::string(c.name); }
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

struct CaseName {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return std::string(info.param.name);
  }
};

}  // namespace base::testing_support
