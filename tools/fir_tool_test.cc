// fir-tool run as a real process on files in a temporary folder.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/testing/named_cases.h"
#include "base/testing/temp_folder.h"
#include "engine/fir_text.h"
#include "engine/fir_text_test_builder.h"
#include "engine/minutiae_record.h"

namespace {

namespace fs = std::filesystem;
using base::testing_support::PrintTo;

// Binary mode keeps line ends and zero bytes as they are. A file that cannot be opened gives an
// empty string, not an error.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const fs::path& path, const std::string& content) {
  // The temporary stream is closed at the end of this statement, so the content is on file before
  // the tool is started.
  std::ofstream(path, std::ios::binary) << content;
}

// The records are read from the source tree, whose path the build supplies, and not from the
// temporary folder.
const fs::path kFixtures = fs::path(FP_SOURCE_DIR) / "engine/testdata/fir";

// Result of one finished run. The status is -1 when the process did not exit normally, a value
// that none of the tool's own statuses has.
struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

class FirToolTest : public ::testing::Test {
 protected:
  fs::path Path(const std::string& name) const { return folder_.path() / name; }

  // Runs fir-tool with the arguments (quoted by the caller where needed) and `input`
  // on its standard input.
  ToolRun Tool(const std::string& arguments, const std::string& input = "") const {
    // Standard input comes from a file in each run, an empty one by default, so a command that
    // reads it ends at once and does not wait for a terminal.
    WriteFile(Path("stdin"), input);
    // The shell splits `arguments`, which is why callers quote their paths; the paths added here
    // are quoted already.
    const std::string command = std::string("'") + FIR_TOOL_PATH + "' " + arguments + " < '" +
                                Path("stdin").string() + "' > '" + Path("stdout").string() + "' 2> '" +
                                Path("stderr").string() + "'";
    const int status = std::system(command.c_str());
    // Both outputs are copied into strings here, because the next run overwrites the same files. A
    // test can therefore hold the results of several runs side by side.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(Path("stdout")), ReadFile(Path("stderr"))};
  }

  // GoogleTest makes a new fixture object for each test, so each test has a folder object of its
  // own.
  base::testing_support::TempFolder folder_{"fir_tool_test"};
};

// encode ends its text with a newline, which has to go before the text is compared or decoded. All
// trailing newlines are removed, but a '\r' would stay.
std::string WithoutLineEnd(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST_F(FirToolTest, ListingEncodesDecodesAndEncodesAgainUnchanged) {
  // The first two rows come before any "view" line and still make up a view of their own. The
  // angles are whole multiples of 360 / 256 = 1.40625 degrees: 90 is 64 of them, 45 is 32 and
  // 358.59375 is 255. They therefore survive the one-byte angle of the record without rounding,
  // which the exact comparison at the end needs.
  const std::string listing =
      "# two views of one image\n"
      "10 20 90 1 50\n"
      "299 399 358.59375 2 100\n"
      "view 2 1 0 70\n"
      "150 200 45 0 0\n";
  const ToolRun encoded = Tool("encode --width 300 --height 400 --resolution 197", listing);
  ASSERT_EQ(encoded.status, 0) << encoded.err;
  const std::string fir = WithoutLineEnd(encoded.out);

  const auto record = engine::DecodeFirText(fir);
  ASSERT_TRUE(record);
  ASSERT_EQ(record->views.size(), 2u);
  EXPECT_EQ(record->views[0].minutiae.size(), 2u);
  EXPECT_EQ(record->views[1].finger_position, 2);
  EXPECT_EQ(record->views[1].view_number, 1);
  EXPECT_EQ(record->views[1].finger_quality, 70);
  // 299 pixels at 197 pixels per centimetre are 299 / 197 cm, or 2990 / 197 mm, about 15.18.
  EXPECT_FLOAT_EQ(record->views[0].minutiae[1].x_mm, 2990.0f / 197);
  EXPECT_NEAR(record->views[0].minutiae[0].angle_rad, 3.14159265 / 2, 1e-6);
  EXPECT_EQ(record->views[0].minutiae[1].type, 2);

  WriteFile(Path("a.fir"), fir);
  const ToolRun decoded = Tool("decode '" + Path("a.fir").string() + "'");
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  EXPECT_NE(decoded.out.find("# format ISO/IEC 19794-2:2005\n"), std::string::npos) << decoded.out;
  // The single --resolution value comes back twice, once for each direction.
  EXPECT_NE(decoded.out.find("image 300 400 197 197\n"), std::string::npos) << decoded.out;
  EXPECT_NE(decoded.out.find("\n299 399 358.59375 2 100\n"), std::string::npos) << decoded.out;
  const std::size_t second_view = decoded.out.find("\nview 2 1 0 70\n");
  ASSERT_NE(second_view, std::string::npos) << decoded.out;
  // The search starts at the second view's heading, so the row must be listed under that view and
  // not under the first.
  EXPECT_NE(decoded.out.find("\n150 200 45 0 0\n", second_view), std::string::npos) << decoded.out;

  // No size options this time: the decoded listing has to carry the image line, and its comment
  // line must be accepted as input. Equal text at the end means that the round trip lost nothing.
  const ToolRun again = Tool("encode", decoded.out);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(WithoutLineEnd(again.out), fir);
}

TEST_F(FirToolTest, DevRecordSurvivesDecodeAndEncode) {
  for (const char* name : {"fvc2002db1b_101_1.fir", "fvc2004db3b_103_8.fir"}) {
    SCOPED_TRACE(name);
    // The "\r\n" added here stands for a text file saved with a line end; decode must accept it.
    const ToolRun decoded = Tool("decode -", ReadFile(kFixtures / name) + "\r\n");
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    const ToolRun encoded = Tool("encode -", decoded.out);
    ASSERT_EQ(encoded.status, 0) << encoded.err;
    // Compared with the fixture in full, so these files must hold their text without a trailing
    // newline.
    EXPECT_EQ(WithoutLineEnd(encoded.out), ReadFile(kFixtures / name));
  }
}

TEST_F(FirToolTest, BinaryRecordsEncodeAsTheyAreOrAsIso2005) {
  // An ANSI record tells the two paths apart: if encode converted it without being asked, the
  // first comparison would fail.
  engine::testing::RecordBuilder builder(engine::RecordFormat::kAnsi2004);
  builder.AddView(engine::testing::SampleView(6));
  const std::string ansi = builder.Build();
  WriteFile(Path("record.ansi"), ansi);

  const ToolRun as_is = Tool("encode '" + Path("record.ansi").string() + "'");
  ASSERT_EQ(as_is.status, 0) << as_is.err;
  EXPECT_EQ(WithoutLineEnd(as_is.out), engine::EncodeFirText(ansi));

  // This run takes the record from standard input, with its zero bytes, while the run before took
  // it from a file.
  const ToolRun converted = Tool("encode --iso2005 - ", ansi);
  ASSERT_EQ(converted.status, 0) << converted.err;
  const auto bytes = engine::DecodeFirBytes(WithoutLineEnd(converted.out));
  ASSERT_TRUE(bytes);
  const auto iso = engine::ParseMinutiaeRecord(*bytes);
  ASSERT_TRUE(iso);
  EXPECT_EQ(iso->format, engine::RecordFormat::kIso2005);
  // The conversion has to keep all six minutiae, not just yield a record that parses.
  EXPECT_EQ(iso->views[0].minutiae.size(), 6u);
}

// One bad call of the tool. A status of 2 is expected for a wrong command line and 1 for bad or
// missing input, so a row also fixes which of the two error types is thrown.
struct FailureCase {
  const char* name;
  std::string arguments;
  std::string input;
  int status;
  std::string message;  // part of standard error
};

class FirToolFailureTest : public FirToolTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FirToolFailureTest, SaysWhatIsWrong) {
  const ToolRun run = Tool(GetParam().arguments, GetParam().input);
  EXPECT_EQ(run.status, GetParam().status);
  // Standard output must stay empty on failure, so that a caller who redirects it does not take
  // part of a result for a whole one.
  EXPECT_TRUE(run.out.empty()) << run.out;
  EXPECT_NE(run.err.find(GetParam().message), std::string::npos) << run.err;
}

// The rows reach different checks. "not*base64" fails as text, while the 24 letters of
// DecodeNoRecord decode to 18 bytes and fail as a record. EncodeBrokenBinary gives its length
// because a plain C string would end at the first zero byte. The line numbers in the messages
// count from 1 and include the image line.
const FailureCase kFailures[] = {
    {"NoCommand", "", "", 2, "usage: fir-tool"},
    {"UnknownCommand", "frobnicate", "", 2, "unknown command frobnicate"},
    {"UnknownOption", "decode --fast", "", 2, "unknown option --fast"},
    {"DecodeGarbage", "decode", "not*base64", 1, "not base64"},
    {"DecodeNoRecord", "decode", "AAAAAAAAAAAAAAAAAAAAAAAA", 1, "not a valid minutiae record"},
    {"EncodeWithoutImage", "encode", "10 10 0 1 50\n", 1, "no image size"},
    {"EncodePartialImage", "encode --width 300", "10 10 0 1 50\n", 2, "go together"},
    {"EncodeOutsideImage", "encode", "image 300 400 197\n10 400 0 1 50\n", 1,
     "line 2: the minutia lies outside"},
    {"EncodeBadType", "encode", "image 300 400 197\n10 10 0 3 50\n", 1,
     "line 2: '3' is not a number from 0 to 2"},
    {"EncodeBadLine", "encode", "image 300 400 197\n10 10 0 1\n", 1, "line 2: expected X Y ANGLE"},
    {"EncodeEmptyListing", "encode", "# nothing\n", 1, "holds no minutiae"},
    {"EncodeBrokenBinary", "encode", std::string("FMR\0 20\0\0\0\0\x20", 13), 1,
     "not a valid minutiae record"},
    {"MatchOneFile", "match a", "", 2, "two FIR files"},
    {"MatchMissingFile", "match /nonexistent/a.fir /nonexistent/b.fir", "", 1,
     "cannot read /nonexistent/a.fir"},
    {"EvalMissingFile", "eval /nonexistent/s.csv", "", 1, "cannot read /nonexistent/s.csv"},
};

INSTANTIATE_TEST_SUITE_P(Commands, FirToolFailureTest, ::testing::ValuesIn(kFailures),
                         base::testing_support::CaseName());

TEST_F(FirToolTest, VersionAndHelpGoToStandardOutput) {
  const ToolRun version = Tool("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("fir-tool ", 0), 0u) << version.out;
  // The first newline is also the last character, so the version is exactly one line.
  EXPECT_EQ(version.out.find('\n'), version.out.size() - 1) << "one line";
  const ToolRun help = Tool("--help");
  EXPECT_EQ(help.status, 0);
  // Help that is asked for goes to standard output with status 0; the same text after a missing
  // command goes to standard error with status 2, as the NoCommand row checks.
  EXPECT_EQ(help.out.rfind("usage: fir-tool COMMAND", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("backup [--data DATA_FOLDER] DEST_FOLDER"), std::string::npos);
  EXPECT_TRUE(help.err.empty()) << help.err;
}

TEST_F(FirToolTest, MatchAndScoresAgree) {
  const std::string a = (kFixtures / "fvc2002db1b_101_1.fir").string();
  const std::string b = (kFixtures / "fvc2002db2b_102_4.fir").string();
  const ToolRun self = Tool("match '" + a + "' '" + a + "'");
  ASSERT_EQ(self.status, 0) << self.err;
  std::istringstream lines(self.out);
  std::string word, decision;
  float score = 0, threshold = 0;
  int level = 0;
  // Reads the line "score S"; the loop then takes the five words of each "level L threshold T
  // DECISION" line.
  lines >> word >> score;
  EXPECT_EQ(word, "score");
  for (int expected = 1; expected <= 9; ++expected) {
    lines >> word >> level >> word >> threshold >> decision;
    EXPECT_EQ(level, expected);
    EXPECT_EQ(decision, "match") << "a record matches itself at every level";
  }

  // The list has CRLF line ends, which must not end up in the file names or in the rows printed.
  WriteFile(Path("pairs.csv"),
            "type,a,b\r\n"
            "genuine,fvc2002db1b_101_1.fir,fvc2002db1b_101_1.fir\r\n"
            "impostor,fvc2002db1b_101_1.fir,fvc2002db2b_102_4.fir\r\n"
            "impostor,fvc2002db2b_102_4.fir,fvc2004db3b_103_8.fir\r\n");
  // With two threads the rows must still come out in the order of the list, which the checks below
  // follow row by row.
  const ToolRun scores =
      Tool("scores --threads 2 --data '" + kFixtures.string() + "' '" + Path("pairs.csv").string() + "'");
  ASSERT_EQ(scores.status, 0) << scores.err;
  std::istringstream rows(scores.out);
  std::string row;
  std::getline(rows, row);
  EXPECT_EQ(row, "type,a,b,score");
  std::getline(rows, row);
  EXPECT_EQ(row.rfind("genuine,fvc2002db1b_101_1.fir,fvc2002db1b_101_1.fir,", 0), 0u) << row;
  // The two commands round differently, match to four decimals and scores to six significant
  // digits, hence the tolerance.
  EXPECT_NEAR(std::stof(row.substr(row.find_last_of(',') + 1)), score, 1e-3);

  const ToolRun cross = Tool("match '" + a + "' '" + b + "'");
  ASSERT_EQ(cross.status, 0) << cross.err;
  std::getline(rows, row);
  EXPECT_EQ(row.rfind("impostor,fvc2002db1b_101_1.fir,fvc2002db2b_102_4.fir,", 0), 0u) << row;
  // "score " is six characters long, so the number starts at index 6; stof stops at the line end
  // after it.
  EXPECT_NEAR(std::stof(row.substr(row.find_last_of(',') + 1)), std::stof(cross.out.substr(6)), 1e-3);
  std::getline(rows, row);
  EXPECT_EQ(row.rfind("impostor,fvc2002db2b_102_4.fir,fvc2004db3b_103_8.fir,", 0), 0u) << row;
  // The header and three rows are all there is.
  EXPECT_FALSE(std::getline(rows, row));
}

TEST_F(FirToolTest, ScoresNameTheFileThatIsNoFir) {
  WriteFile(Path("bad.fir"), "garbage");
  WriteFile(Path("pairs.csv"), "type,a,b\ngenuine,bad.fir,bad.fir\n");
  // No --data here, so bad.fir has to be found in the folder of the list. The message must name
  // the file, since a list can hold many.
  const ToolRun run = Tool("scores '" + Path("pairs.csv").string() + "'");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("bad.fir: not a valid FIR text"), std::string::npos) << run.err;
}

// Width and height of a PNG file, read back with libpng.
std::pair<png_uint_32, png_uint_32> PngSize(const fs::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  // A size of 0 by 0 stands for a file that cannot be read as a PNG; it fails the comparison in
  // the caller.
  if (!file) return {0, 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::pair<png_uint_32, png_uint_32> size{0, 0};
  // setjmp returns 0 when first called. An error in libpng jumps back with another value, which
  // skips the block and leaves the size at 0 by 0, and the clean-up below runs either way.
  if (!setjmp(png_jmpbuf(png))) {
    png_init_io(png, file);
    png_read_info(png, info);
    size = {png_get_image_width(png, info), png_get_image_height(png, info)};
  }
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(file);
  return size;
}

TEST_F(FirToolTest, EvalReportsKnownRatesAndDrawsTheCurve) {
  // At threshold 6 one impostor (6.5) of four passes and one genuine (5) of four
  // fails: the rates cross at 25 %. With four impostors no FMR target below 1/4 can
  // be measured, so FNMR is taken above the highest impostor: 2 of 4 fail.
  WriteFile(Path("genuine.csv"),
            "type,a,b,score\ngenuine,a,b,5\ngenuine,a,c,6\ngenuine,a,d,7\ngenuine,a,e,8\n");
  // One row is of type "impostor_all", and the count of 4 below holds only if it is taken as an
  // impostor.
  WriteFile(Path("impostor.csv"),
            "type,a,b,score\nimpostor,a,x,1\nimpostor_all,a,y,2\nimpostor,a,z,3\nimpostor,a,w,6.5\n");
  const ToolRun run = Tool("eval --det '" + Path("det.png").string() + "' '" + Path("genuine.csv").string() +
                           "' '" + Path("impostor.csv").string() + "'");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("genuine 4 impostor 4\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("EER 25.00%\n"), std::string::npos) << run.out;
  // All four targets lie below 1/4 and so give the same operating point: 5 and 6 fall below the
  // highest impostor, 6.5, while 7 and 8 do not.
  for (const char* fmr : {"1e-2", "1e-3", "1e-4", "1e-5"}) {
    EXPECT_NE(run.out.find(std::string("FNMR at FMR ") + fmr + ": 50.00%"), std::string::npos) << run.out;
  }
  // Just the size is checked, not the pixels; it must follow kWidth and kHeight of the plot.
  EXPECT_EQ(PngSize(Path("det.png")), (std::pair<png_uint_32, png_uint_32>{520, 400}));
}

TEST_F(FirToolTest, EvalDrawsOneCurvePerNameAndMeasuresEveryLevel) {
  // Level L's threshold is the score L + 1. Curve "first": at level 5 (threshold 6)
  // one impostor of four passes and one genuine of four is rejected.
  WriteFile(Path("first.csv"), "type,a,b,score\ngenuine,a,b,5\ngenuine,a,c,6\ngenuine,a,d,7\ngenuine,a,e,8\n"
                               "impostor,a,x,1\nimpostor,a,w,6.5\n");
  // Given without a name, so its rows join "first" and bring the impostors of that curve from two
  // to four.
  WriteFile(Path("more.csv"), "type,a,b,score\nimpostor,a,y,2\nimpostor,a,z,3\n");
  WriteFile(Path("second.csv"), "type,a,b,score\ngenuine,a,b,9\nimpostor,a,x,0.5\n");
  const ToolRun run = Tool("eval --det '" + Path("det.png").string() + "' 'first=" + Path("first.csv").string() +
                           "' '" + Path("more.csv").string() + "' 'second=" + Path("second.csv").string() + "'");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::size_t first = run.out.find("curve 1: first\ngenuine 4 impostor 4\n");
  const std::size_t second = run.out.find("curve 2: second\ngenuine 1 impostor 1\n");
  ASSERT_NE(first, std::string::npos) << run.out;
  ASSERT_NE(second, std::string::npos) << run.out;
  // The search starts at the first curve's heading and the hit must lie before the second's, so
  // the line belongs to the first curve. A line that is not found gives npos, the largest value,
  // and fails too.
  EXPECT_LT(run.out.find("level 5 threshold 6.0000 target FMR 1e-6: measured FMR 2.50e-01 (1 of 4), FNMR 25.00%", first),
            second) << run.out;
  // The genuine score of 9 is below 10 and is rejected, 1 of 1; the impostor score of 0.5 does not
  // pass.
  EXPECT_NE(run.out.find("level 9 threshold 10.0000 target FMR 1e-10: measured FMR 0.00e+00 (0 of 1), FNMR 100.00%",
                         second), std::string::npos) << run.out;
  EXPECT_EQ(PngSize(Path("det.png")), (std::pair<png_uint_32, png_uint_32>{520, 400}));
}

TEST_F(FirToolTest, EvalRefusesUnknownRows) {
  WriteFile(Path("scores.csv"), "type,a,b,score\ngenuine,a,b,5\nsomething,a,b,1\n");
  const ToolRun run = Tool("eval '" + Path("scores.csv").string() + "'");
  EXPECT_EQ(run.status, 1);
  // The bad row is third in the file with the header counted, so the message can be followed
  // straight to it.
  EXPECT_NE(run.err.find("scores.csv:3:"), std::string::npos) << run.err;
}

}  // namespace
