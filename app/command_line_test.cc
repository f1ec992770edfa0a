/*
 * Checks the argument parsers against plain lists of strings, with no server started. A table of
 * argument lists drives ParseCommandLine, one test per row, and both of its results are compared
 * each time, so a row about one switch also shows that the other stayed at its default. A separate
 * test covers ParseInfoRequest and the empty text for kNone.
 */
#include "app/command_line.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/window_test_support.h"

namespace app {
namespace {

using testing_support::PrintTo;

struct CommandLineCase {
  // Becomes the end of the test's name, so it has to be unique in the table and made of letters,
  // digits or underscores.
  const char* name;
  std::vector<std::string> arguments;
  bool silent;
  // nullopt means that no switch was found, which compares unequal to a journal with an empty
  // name.
  std::optional<std::string> initdb_journal;
};

const CommandLineCase kCases[] = {
    {"Nothing", {}, false, std::nullopt},
    {"Silent", {"-s"}, true, std::nullopt},
    {"SilentOnlyWithItsCase", {"-S"}, false, std::nullopt},
    {"SilentOnlyWithADash", {"/s"}, false, std::nullopt},
    {"SilentOnlyAsFirstArgument", {"x", "-s"}, false, std::nullopt},
    {"SilentOnlyExactly", {"-s2"}, false, std::nullopt},
    {"SilentAndJournal", {"-s", "-initdb", "backup.ini"}, true, "backup.ini"},
    {"SwitchWithSlashAndUpperCase", {"/INITDB", "c:/dados/db.ini"}, false, "c:/dados/db.ini"},
    {"SwitchWithMixedCase", {"-InitDb", "a b.ini"}, false, "a b.ini"},
    {"SwitchLastIsItsOwnJournal", {"-s", "-initdb"}, true, "-initdb"},
    {"SwitchAnywhereLastArgumentCounts", {"one.ini", "-initdb", "two.ini", "three.ini"}, false,
     "three.ini"},
    {"NoSwitchWithoutItsLeader", {"initdb", "x.ini"}, false, std::nullopt},
    {"NoSwitchWithTwoLeaders", {"--initdb", "x.ini"}, false, std::nullopt},
    {"NoSwitchWithMore", {"-initdbx", "x.ini"}, false, std::nullopt},
};

class CommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineTest, FindsSilentModeAndTheJournal) {
  const CommandLineCase& c = GetParam();
  CommandLine parsed = ParseCommandLine(c.arguments);
  EXPECT_EQ(parsed.silent, c.silent);
  EXPECT_EQ(parsed.initdb_journal, c.initdb_journal);
}

INSTANTIATE_TEST_SUITE_P(CommandLine, CommandLineTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Only the first argument asks for a text; elsewhere the words keep their meaning
// (a journal may be named --help).
TEST(InfoRequestTest, OnlyTheFirstArgumentCounts) {
  EXPECT_EQ(ParseInfoRequest({"--version"}), InfoRequest::kVersion);
  EXPECT_EQ(ParseInfoRequest({"--help", "-s"}), InfoRequest::kHelp);
  EXPECT_EQ(ParseInfoRequest({}), InfoRequest::kNone);
  EXPECT_EQ(ParseInfoRequest({"-s", "--version"}), InfoRequest::kNone);
  EXPECT_EQ(ParseInfoRequest({"-initdb", "--help"}), InfoRequest::kNone);
  // The same list that gave kNone just above: for this parser "--help" is the last argument and so
  // the journal's name.
  EXPECT_EQ(ParseCommandLine({"-initdb", "--help"}).initdb_journal, "--help");
  EXPECT_EQ(ParseInfoRequest({"-version"}), InfoRequest::kNone);
  EXPECT_EQ(InfoText(InfoRequest::kNone), "");
}

}  // namespace
}  // namespace app
