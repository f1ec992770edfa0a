/*
 * Drives the request decoder with literal bytes, first its text helpers and then whole requests
 * through ReadRequest. An in-memory ByteSource stands in for the connection; it controls how many
 * bytes each read yields, whether the end looks like a close or a time-out, and counts what was
 * taken. Tables of named cases cover the decoding and request rules, with the request table
 * replayed at several chunk sizes. The last tests use the byte count to show that a refusal comes
 * early, not after all input has been consumed.
 */
#include "http/request_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace http {
namespace {

// Hands out its bytes a few at a time, so every read boundary gets crossed.
class MemorySource : public ByteSource {
 public:
  // `fails_at_end`: after the bytes the source times out instead of closing.
  MemorySource(std::string bytes, std::size_t chunk, bool fails_at_end = false)
      : bytes_(std::move(bytes)), chunk_(chunk), fails_at_end_(fails_at_end) {}
  std::ptrdiff_t Receive(char* buffer, std::size_t capacity) override {
    // The smallest of the caller's room, the chunk size and the bytes left, so a read never
    // overruns the buffer or the stored text.
    const std::size_t count = std::min({capacity, chunk_, bytes_.size() - position_});
    // Once the bytes are used up, count is 0. Returned as it is, that means the peer closed; -1
    // reports a time-out instead, and the body reader treats the two differently.
    if (count == 0 && fails_at_end_) return -1;
    std::memcpy(buffer, bytes_.data() + position_, count);
    position_ += count;
    received_ += count;
    return static_cast<std::ptrdiff_t>(count);
  }
  // Lets a test put an upper bound on how much the decoder pulled in before it gave up.
  std::size_t received() const { return received_; }

 private:
  std::string bytes_;
  std::size_t chunk_;
  bool fails_at_end_;
  std::size_t position_ = 0;
  std::size_t received_ = 0;
};

struct TextCase {
  const char* name;
  std::string input;
  std::string expected;
};

// GoogleTest finds this overload by argument type and prints the case name in place of the raw
// strings, which may hold control or non-ASCII bytes.
void PrintTo(const TextCase& c, std::ostream* out) { *out << c.name; }

// The name becomes part of the test's name, so it must be unique within its table and hold only
// letters, digits and underscores.
std::string CaseName(const testing::TestParamInfo<TextCase>& info) { return info.param.name; }

// Each table has its own fixture type, which gives it a separate suite even though two of them
// share TextCase.
class DecodeUrlTextTest : public testing::TestWithParam<TextCase> {};

TEST_P(DecodeUrlTextTest, Decodes) { EXPECT_EQ(DecodeUrlText(GetParam().input), GetParam().expected); }

// In "%%41" the first percent takes "%4" as its two characters; that is not hexadecimal, so all
// three go and "1" remains. In "%+41" the plus has already become a space, so "% 4" is dropped the
// same way. "%2541" gives "%41" because the output is not scanned again.
const TextCase kDecodeCases[] = {
    {"Plain", "abc/def", "abc/def"},
    {"PlusIsSpace", "a+b++c", "a b  c"},
    {"EscapedPlusStaysPlus", "a%2Bb", "a+b"},
    {"BothLetterCases", "%4a%4A", "JJ"},
    {"HighByteKept", "%E9%ff", "\xE9\xFF"},
    {"EscapedAmpersandAndEquals", "%26%3D", "&="},
    {"NulDroppedWithItsDigits", "a%00b", "ab"},
    {"NonHexDropsAllThree", "a%4gb", "ab"},
    {"NonHexFirstDigit", "a%g4b", "ab"},
    {"PercentAfterPercent", "%%41", "1"},
    {"PlusBecomesSpaceBeforeEscapes", "%+41", "1"},
    {"LonePercentAtEndDropped", "abc%", "abc"},
    {"OneDigitAtEndIsTheValue", "abc%4", "abc\x04"},
    {"OneNonHexAtEndDropped", "abc%g", "abc"},
    {"OneZeroAtEndDropped", "abc%0", "abc"},
    {"EscapeNotDecodedTwice", "%2541", "%41"},
    {"Empty", "", ""},
};
INSTANTIATE_TEST_SUITE_P(Cases, DecodeUrlTextTest, testing::ValuesIn(kDecodeCases), CaseName);

class PathFromTargetTest : public testing::TestWithParam<TextCase> {};

TEST_P(PathFromTargetTest, Derives) { EXPECT_EQ(PathFromTarget(GetParam().input), GetParam().expected); }

const TextCase kPathCases[] = {
    {"Plain", "/query", "/query"},
    {"Escaped", "/%71uery", "/query"},
    {"AbsoluteForm", "http://example.test:9192/query", "/query"},
    {"AbsoluteFormWithoutPath", "http://example.test:9192", ""},
    {"Backslashes", "\\query\\x", "/query/x"},
    {"AbsoluteFormWithBackslashes", "http:\\\\example.test\\query", "/query"},
    {"EscapedSlashIsNoSeparator", "http://h/a%2F%2F/b", "/a///b"},
    {"NoLeadingSlash", "query", "query"},
    {"PlusInPath", "/a+b", "/a b"},
    {"Empty", "", ""},
};
INSTANTIATE_TEST_SUITE_P(Cases, PathFromTargetTest, testing::ValuesIn(kPathCases), CaseName);

TEST(AppendParametersTest, CutsAtEveryAmpersandBeforeDecoding) {
  std::vector<std::string> entries;
  // The text is cut first and decoded afterwards, so "%26" ends up as an ampersand inside "b=x&y"
  // and splits nothing. The double and the trailing ampersand each leave an empty entry, five in
  // all.
  AppendParameters("a=1&&b=x%26y&c=p=q&", entries);
  EXPECT_EQ(entries, (std::vector<std::string>{"a=1", "", "b=x&y", "c=p=q", ""}));
  AppendParameters("", entries);
  EXPECT_EQ(entries.size(), 5u);
}

TEST(RequestParamTest, FirstEntryWithTheNameInAnyLetterCase) {
  Request request;
  // The bare "fir" has no equals sign and is skipped, so the search goes on to "FIR=first=x",
  // whose value runs from the first equals sign to the end. The later "fir=second" is never
  // reached.
  request.parameters = {"fir", "other=1", "FIR=first=x", "fir=second"};
  EXPECT_EQ(request.Param("fir"), "first=x");
  EXPECT_EQ(request.Param("Fir"), "first=x");
  EXPECT_EQ(request.Param("other"), "1");
  EXPECT_EQ(request.Param("id"), "");
  EXPECT_EQ(request.Param(""), "");
}

// For a refused request only name, raw and served matter; the other fields keep their empty
// defaults and are not compared.
struct ReadCase {
  const char* name;
  std::string raw;
  bool served;  // false: the connection closes without a reply
  std::string method = {};
  std::string path = {};
  std::vector<std::string> parameters = {};
};

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

std::string ReadCaseName(const testing::TestParamInfo<ReadCase>& info) { return info.param.name; }

// "GET /" takes 5 bytes and " HTTP/1.1" takes 9, hence the 14 subtracted to make the line exactly
// 16384 bytes. It must stay above kReadCases, whose initialiser reads it and runs later in the
// same file.
const std::string kLine16384 = "GET /" + std::string(16384 - 14, 'a') + " HTTP/1.1";

// Produces header lines without the blank line that ends them. That blank line is not counted
// against the limit, so 100 headers followed by it are still served.
std::string ManyHeaders(int count) {
  std::string headers;
  for (int i = 0; i < count; ++i) headers += "X-Header-" + std::to_string(i) + ": v\r\n";
  return headers;
}

// With a single space the first and last space coincide, so the target, and with it path and
// parameters, is empty. The header of 16385 bytes is "X: " plus 16382 letters. 16777217 is 16 *
// 1024 * 1024 + 1, refused on the declared length alone. A length of 5 before "fir=abc" takes
// "fir=a" and leaves the rest unread, while "5x" and "-1" both make a POST read until the close. A
// charset suffix makes the form type differ, so the body supplies no parameters.
const ReadCase kReadCases[] = {
    {"GetWithQuery", "GET /query?fir=abc&x=1 HTTP/1.1\r\nHost: h\r\n\r\n", true, "GET", "/query",
     {"fir=abc", "x=1"}},
    {"MethodUpperCased", "get /add?fir=a HTTP/1.0\r\n\r\n", true, "GET", "/add", {"fir=a"}},
    {"Head", "HEAD /add?fir=a HTTP/1.1\r\n\r\n", true, "HEAD", "/add", {"fir=a"}},
    {"LineFeedsOnly", "GET /query?fir=a HTTP/1.1\nHost: h\n\n", true, "GET", "/query", {"fir=a"}},
    {"Put", "PUT /add?fir=a HTTP/1.1\r\n\r\n", false},
    {"Options", "OPTIONS * HTTP/1.1\r\n\r\n", false},
    {"NoSpace", "GET\r\n\r\n", false},
    {"EmptyRequestLine", "\r\n\r\n", false},
    {"OneSpaceTakesLastWordAsVersion", "GET /query?fir=a\r\n\r\n", true, "GET", "", {}},
    {"SpacesInsideTarget", "GET /a b?x=1 2 HTTP/1.1\r\n\r\n", true, "GET", "/a b", {"x=1 2"}},
    {"LineOf16384Served", kLine16384 + "\n\r\n", true, "GET", "/" + std::string(16384 - 14, 'a'),
     {}},
    {"LineOf16385Refused", kLine16384 + "a\n\r\n", false},
    // The carriage return is one of the bytes before the line feed.
    {"LineOf16384WithCarriageReturnRefused", kLine16384 + "\r\n\r\n", false},
    {"HeaderOf16385Refused", "GET / HTTP/1.1\r\nX: " + std::string(16385 - 3, 'a') + "\n\r\n", false},
    {"Headers100Served", "GET / HTTP/1.1\r\n" + ManyHeaders(100) + "\r\n", true, "GET", "/", {}},
    {"Headers101Refused", "GET / HTTP/1.1\r\n" + ManyHeaders(101) + "\r\n", false},
    {"ClosedBeforeHeadersEnd", "GET /query?fir=a HTTP/1.1\r\nHost: h\r\n", false},
    {"ClosedInRequestLine", "GET /query", false},
    {"FormPost",
     "POST /add HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
     "Content-Length: 9\r\n\r\nfir=a%2Bb",
     true, "POST", "/add", {"fir=a+b"}},
    {"FormTypeInAnyLetterCaseWithBlanks",
     "POST /add HTTP/1.1\r\ncontent-type:  Application/X-WWW-Form-URLEncoded \r\n"
     "content-length: 5\r\n\r\nfir=a",
     true, "POST", "/add", {"fir=a"}},
    {"FormPostAndQueryAreSeparateEntries",
     "POST /add?id=7&z HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
     "Content-Length: 9\r\n\r\nfir=a&b=2",
     true, "POST", "/add", {"fir=a", "b=2", "id=7", "z"}},
    {"CharsetMakesBodyNoSource",
     "POST /add?x=1 HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded; charset=UTF-8\r\n"
     "Content-Length: 5\r\n\r\nfir=a",
     true, "POST", "/add", {"x=1"}},
    {"OtherTypeBodyIgnored",
     "POST /add HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nfir=a", true,
     "POST", "/add", {}},
    {"PostBodyUntilCloseWithoutLength",
     "POST /add HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\nfir=a&b", true,
     "POST", "/add", {"fir=a", "b"}},
    {"PostBodyUntilCloseWithInvalidLength",
     "POST /add HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
     "Content-Length: 5x\r\n\r\nfir=abc",
     true, "POST", "/add", {"fir=abc"}},
    {"PostBodyUntilCloseWithNegativeLength",
     "POST /add HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
     "Content-Length: -1\r\n\r\nfir=abc",
     true, "POST", "/add", {"fir=abc"}},
    {"PostWithZeroLengthHasNoBody",
     "POST /add HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
     "Content-Length: 0\r\n\r\nfir=abc",
     true, "POST", "/add", {}},
    {"LengthReadAsIntegerTextAndExact",
     "POST /add HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
     "Content-Length:  $5 \r\n\r\nfir=abc",
     true, "POST", "/add", {"fir=a"}},
    {"GetBodyWithLengthIsASource",
     "GET /add HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
     "Content-Length: 5\r\n\r\nfir=a",
     true, "GET", "/add", {"fir=a"}},
    {"GetWithoutLengthHasNoBody",
     "GET /add HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\nfir=a", true,
     "GET", "/add", {}},
    {"ClosedInsideDeclaredBody",
     "POST /add HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
     "Content-Length: 50\r\n\r\nfir=a",
     false},
    {"DeclaredBodyOver16MiBRefused",
     "POST /add HTTP/1.1\r\nContent-Length: 16777217\r\n\r\nfir=a", false},
    {"BasicAuthorizationIgnored",
     "GET /query?fir=a HTTP/1.1\r\nAuthorization: basic dXNlcjpwYXNz\r\n\r\n", true, "GET",
     "/query", {"fir=a"}},
    {"BareBasicAuthorization", "GET /query HTTP/1.1\r\nAuthorization: Basic\r\n\r\n", true, "GET",
     "/query", {}},
    {"OtherAuthorizationSchemeRefused",
     "GET /query?fir=a HTTP/1.1\r\nAuthorization: Bearer abc\r\n\r\n", false},
    {"AbsoluteTargetAndQuery", "GET http://h:9192/%71uery?fir=%41+b HTTP/1.1\r\n\r\n", true, "GET",
     "/query", {"fir=A b"}},
    {"EmptyQueryAddsNothing", "GET /query? HTTP/1.1\r\n\r\n", true, "GET", "/query", {}},
    {"QuestionMarkInQueryKept", "GET /q?a=1?2 HTTP/1.1\r\n\r\n", true, "GET", "/q", {"a=1?2"}},
};

class ReadRequestTest : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadRequestTest, ReadsInAnyChunking) {
  const ReadCase& c = GetParam();
  // One byte at a time splits the input at every position, 7 bytes cuts it at uneven places, and 1
  // << 20 exceeds what the reader asks for, so there its own buffer sizes decide.
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    // Reading uses the source up, so each chunk size starts with a fresh one.
    MemorySource source(c.raw, chunk);
    const std::optional<Request> request = ReadRequest(source);
    // This has to be a fatal check: the lines below dereference the request.
    ASSERT_EQ(request.has_value(), c.served);
    if (!c.served) continue;
    EXPECT_EQ(request->method, c.method);
    EXPECT_EQ(request->path, c.path);
    EXPECT_EQ(request->parameters, c.parameters);
  }
}
INSTANTIATE_TEST_SUITE_P(Cases, ReadRequestTest, testing::ValuesIn(kReadCases), ReadCaseName);

TEST(ReadRequestLimitsTest, BodyReadUntilCloseStopsAtItsLimit) {
  const std::string head =
      "POST /add HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n";
  RequestLimits limits;
  // A small limit keeps the input short; the header lines are bounded separately and do not count
  // towards it.
  limits.max_body_bytes = 1000;
  // After 1000 bytes the reader still asks for one more, and only the close it gets in answer
  // shows that the body ended within the limit.
  MemorySource at_limit(head + std::string(1000, 'a'), 64);
  EXPECT_TRUE(ReadRequest(at_limit, limits).has_value());

  MemorySource over_limit(head + std::string(100'000, 'a'), 64);
  EXPECT_FALSE(ReadRequest(over_limit, limits).has_value());
  // Refused as soon as the limit is passed, not after reading everything sent.
  EXPECT_LT(over_limit.received(), head.size() + 1000 + 128);
}

TEST(ReadRequestLimitsTest, BodyUntilCloseNeedsAClose) {
  const std::string raw =
      "POST /add HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\nfir=a";
  // Both sources hold the same bytes and differ only in how they end. Without a declared length a
  // time-out cannot prove the body complete, so the request is dropped.
  MemorySource closes(raw, 3);
  EXPECT_TRUE(ReadRequest(closes).has_value());
  MemorySource times_out(raw, 3, /*fails_at_end=*/true);
  EXPECT_FALSE(ReadRequest(times_out).has_value());
}

TEST(ReadRequestLimitsTest, OverlongLineRefusedBeforeItsEndArrives) {
  MemorySource source("GET /" + std::string(1'000'000, 'a'), 4096);
  EXPECT_FALSE(ReadRequest(source).has_value());
  // Reads bring 4096 bytes each. After four the buffer holds 16384, which is not yet over the
  // limit; the fifth makes 20480 and the line is refused, below the 24576 allowed here.
  EXPECT_LT(source.received(), 16384u + 8192u);
}

TEST(ReadRequestLimitsTest, MethodRefusedWithoutReadingFurther) {
  MemorySource source("DELETE /x HTTP/1.1\r\n" + std::string(100'000, 'h'), 64);
  EXPECT_FALSE(ReadRequest(source).has_value());
  // The request line is 20 bytes long and arrives in the first chunk of 64. The method is checked
  // before any header is read, so no second chunk is needed.
  EXPECT_LT(source.received(), 128u);
}

}  // namespace
}  // namespace http
