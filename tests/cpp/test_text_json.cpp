// White-space trimming, line splitting and the JSON text forms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "util/json.hpp"
#include "util/text.hpp"

namespace velmora {
namespace {

// Pins the text helpers and the JSON writer and parser to exact outputs at their edges: Unicode
// white space, carriage returns, broken UTF-8, special lower-casing, when doubles switch to
// exponent form, string escaping, key order, and parse failures with their positions, depth limit
// and number kinds.
TEST(Text, TrimUsesUnicodeWhiteSpace) {
  EXPECT_EQ(text::trim("\u00a0\u3000 x \u2028\u0085"), "x");
  EXPECT_EQ(text::trim("\t\v\f\r\n"), "");
  // U+200B is not White_Space; neither is a lone continuation byte.
  EXPECT_EQ(text::trim("\u200bx"), "\u200bx");
  EXPECT_EQ(text::trim("x\x80"), "x\x80");
}

TEST(Text, SplitLines) {
  EXPECT_TRUE(text::split_lines("").empty());
  EXPECT_EQ(text::split_lines("a\n").size(), 1u);
  EXPECT_EQ(text::split_lines("a\n\nb").size(), 3u);
  auto lines = text::split_lines("a\r\nb\r\r\n");
  ASSERT_EQ(lines.size(), 2u);
  // Only "\n" ends a line. A "\r" right before it is dropped, but a lone "\r" stays in the line,
  // and no empty line follows a final break.
  EXPECT_EQ(lines[1], "b\r");
}

TEST(Text, LossyUtf8ReplacesMaximalSubparts) {
  EXPECT_EQ(text::lossy_utf8("a\xff" "b"), "a\uFFFDb");
  EXPECT_EQ(text::lossy_utf8("\xe2\x82"), "\uFFFD");
  // A truncated sequence is one maximal subpart and gets one U+FFFD, while each byte of an encoded
  // surrogate gets its own.
  EXPECT_EQ(text::lossy_utf8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");
}

TEST(Text, UnicodeLower) {
  EXPECT_EQ(text::unicode_lower("ÄÖÜ Straße"), "äöü straße");
  EXPECT_EQ(text::unicode_lower("\u0130"), "i\u0307");
  EXPECT_EQ(text::unicode_lower("ΟΔΟΣ"), "οδος");
  // Each capital sigma maps to σ, even word-final, and U+0130 maps to two code points.
  EXPECT_EQ(text::unicode_lower("Σ"), "σ");
}

std::string dbl(double v) {
  std::string out;
  json::write_double(v, out);
  return out;
}

TEST(Json, DoublesUseTheShortestRoundTripText) {
  EXPECT_EQ(dbl(1.5), "1.5");
  EXPECT_EQ(dbl(100.0), "100.0");
  EXPECT_EQ(dbl(0.1), "0.1");
  EXPECT_EQ(dbl(-0.0), "-0.0");
  EXPECT_EQ(dbl(1e15), "1000000000000000.0");
  // Integral values keep ".0" up to 1e15. From 1e16 up and from 1e-6 down the exponent form is
  // used, with no "+" or zero padding.
  EXPECT_EQ(dbl(1e16), "1e16");
  EXPECT_EQ(dbl(1.2345e20), "1.2345e20");
  EXPECT_EQ(dbl(0.0001), "0.0001");
  EXPECT_EQ(dbl(0.00001), "0.00001");
  EXPECT_EQ(dbl(1e-6), "1e-6");
  EXPECT_EQ(dbl(1.25e-7), "1.25e-7");
  // NaN has no JSON number form and is written as null.
  EXPECT_EQ(dbl(std::numeric_limits<double>::quiet_NaN()), "null");
  for (double v : {0.1, 1.0 / 3, 2.5e-300, 1.7976931348623157e308, 123456789.123}) {
    EXPECT_EQ(std::stod(dbl(v)), v);
  }
}

TEST(Json, PrettyAndCompactForms) {
  Json v = Json::parse(R"({"b": [1, {}, []], "a": "\u00e9\n/"})");
  std::string pretty;
  json::write_pretty(v, pretty);
  EXPECT_EQ(pretty, "{\n  \"a\": \"\u00e9\\n/\",\n  \"b\": [\n    1,\n    {},\n    []\n  ]\n}");
  EXPECT_EQ(json::to_compact(v), "{\"a\":\"\u00e9\\n/\",\"b\":[1,{},[]]}");
  // Only bytes below 0x20 are escaped; 0x7f, non-ASCII and "/" stay raw, and keys come out sorted.
  EXPECT_EQ(json::to_compact(Json("\x01\x1f\x7f")), "\"\\u0001\\u001f\x7f\"");
}

TEST(Json, ParseErrorsNameLineAndColumn) {
  auto r = json::parse("{\n  \"a\": x\n}");
  ASSERT_FALSE(r);
  // Columns count from 1, so the "x" after two spaces, "a", the colon and a space is column 8.
  EXPECT_NE(r.error().find(" at line 2 column 8"), std::string::npos) << r.error();
  EXPECT_FALSE(json::parse("1 2"));
  EXPECT_TRUE(json::parse(" [1] \n"));
  // 100000 nested arrays must fail with an error starting with "recursion limit exceeded".
  auto deep = json::parse(std::string(100000, '[') + std::string(100000, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().rfind("recursion limit exceeded", 0), 0u);
}

TEST(Json, NumberKindsSurviveParsing) {
  auto v = json::parse("[18446744073709551615, -9223372036854775808, 1.0, 18446744073709551616]");
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)[0].is_number_unsigned());
  EXPECT_TRUE((*v)[1].is_number_integer());
  EXPECT_TRUE((*v)[2].is_number_float());
  // 2^64-1 stays unsigned and -2^63 signed, while 2^64 no longer fits and parses as a float.
  EXPECT_TRUE((*v)[3].is_number_float());
}

}  // namespace
}  // namespace velmora
