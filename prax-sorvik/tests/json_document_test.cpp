#include "prax_sorvik/json_document.hpp"

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace prax::sorvik {
namespace {

constexpr JsonReadLimits kLimits{8, 4'096};

JsonDocument parsed(std::string_view text) {
  auto document = JsonDocument::parse(text, kLimits);
  EXPECT_TRUE(document) << text << ": " << (document ? "" : document.error().message);
  return std::move(*document);
}

TEST(JsonPositionTextTest, CountsLinesAndBytesFromOne) {
  const std::string_view text = "ab\ncd\r\n\te";
  const struct {
    std::size_t offset;
    std::string_view position;
  } cases[] = {
      {0, " at line 1 column 1"}, {2, " at line 1 column 3"}, {3, " at line 2 column 1"}, {5, " at line 2 column 3"},
      {7, " at line 3 column 1"}, {8, " at line 3 column 2"}, {9, " at line 3 column 3"}, {99, " at line 3 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_position_text(text, c.offset), c.position) << c.offset;
  EXPECT_EQ(json_position_text("", 0), " at line 1 column 1");
}

// Parts of a document, reached through keys, values, elements and closing brackets,
// with escaped quotes and brackets inside strings on the way.
TEST(JsonDocumentOffsetsTest, PathsLeadToTheirPart) {
  const std::string_view text = R"( {"a\"]":"}[", "b" : [ 1 , {"c":[]} , "x\"" ] , "b":null } )";
  const JsonDocument document = parsed(text);
  const auto at = [&](std::initializer_list<JsonStep> path) {
    return std::string(text.substr(document.offset_of(path), 3));
  };
  EXPECT_EQ(at({}), R"({"a)");
  EXPECT_EQ(at({JsonStep::key(0)}), R"("a\)");
  EXPECT_EQ(at({JsonStep::value(0)}), R"("}[)");
  EXPECT_EQ(at({JsonStep::key(1)}), R"("b")");
  EXPECT_EQ(at({JsonStep::value(1), JsonStep::element(1)}), R"({"c)");
  EXPECT_EQ(at({JsonStep::value(1), JsonStep::element(1), JsonStep::value(0)}), "[]}");
  EXPECT_EQ(at({JsonStep::value(1), JsonStep::element(2)}), R"("x\)");
  EXPECT_EQ(at({JsonStep::value(1), JsonStep::close()}), "] ,");
  EXPECT_EQ(at({JsonStep::key(2)}), R"("b")");
  EXPECT_EQ(at({JsonStep::value(2)}), "nul");
  EXPECT_EQ(at({JsonStep::close()}), "} ");
  // A step past the last member stops at the closing bracket.
  EXPECT_EQ(at({JsonStep::value(7)}), "} ");
}

// The stand-ins for numbers the DOM cannot hold are normal doubles; a document that uses
// the first candidates itself keeps them as its own numbers.
TEST(JsonDocumentNumbersTest, WideNumbersGetTheirTextAndNoOtherNumberDoes) {
  const std::string_view text =
      "[2.2250738585072014e-308, 18446744073709551616, 2.225073858507202e-308, -1e400, 2.2250738585072024e-308,"
      " 1.5, 18446744073709551615, -9223372036854775808, 0.0]";
  const JsonDocument document = parsed(text);
  ASSERT_TRUE(document.holds_number_texts());
  std::vector<std::string> texts;
  const simdjson::dom::array elements = document.root().get_array().value_unsafe();
  for (const simdjson::dom::element element : elements) {
    const auto number = document.number_text(element);
    texts.push_back(number ? std::string(*number) : "-");
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"-", "18446744073709551616", "-", "-1e400", "-", "-", "-", "-", "-"}));

  const JsonDocument plain = parsed("[1.5, 2]");
  EXPECT_FALSE(plain.holds_number_texts());
}

// A number below the smallest double reads as a zero of its sign, and one beyond the largest
// as its own text, however long its exponent, beside a wide number.
TEST(JsonDocumentNumbersTest, ExponentsOfAnyLengthAreRead) {
  const std::string_view text =
      "[-92230735e-324709551615, 1e-400, 5e-99999999999999999999999, 18446744073709551616, 0.0e+2147483648,"
      " 7E+2147483648, 1e-2147483647]";
  const JsonDocument document = parsed(text);
  std::vector<std::string> read;
  const simdjson::dom::array elements = document.root().get_array().value_unsafe();
  for (const simdjson::dom::element element : elements) {
    if (const auto number = document.number_text(element)) {
      read.push_back(std::string(*number));
    } else {
      const double value = element.get_double().value_unsafe();
      read.push_back(value == 0.0 ? (std::signbit(value) ? "-0" : "0") : "?");
    }
  }
  EXPECT_EQ(read, (std::vector<std::string>{"-0", "0", "0", "18446744073709551616", "0", "7E+2147483648", "0"}));
  // A fault after such a number is still placed in the document as written.
  const auto refused = JsonDocument::parse("[1e-99999999999999999999, 18446744073709551616, x]", kLimits);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().offset, 48u);
}

// The limit is exact: max_levels levels pass whatever the innermost container holds,
// one more is refused at the bracket that opens it.
TEST(JsonDocumentNestingTest, TheLimitIsExact) {
  for (const std::string_view innermost : {"", "1", "{}", "[\"x\"]", "99999999999999999999"}) {
    const std::size_t extra = innermost.starts_with("{") || innermost.starts_with("[") ? 1 : 0;
    const std::string at_limit = std::string(8 - extra, '[') + std::string(innermost) + std::string(8 - extra, ']');
    EXPECT_TRUE(JsonDocument::parse(at_limit, kLimits)) << at_limit;
    const std::string beyond = "[" + at_limit + "]";
    auto refused = JsonDocument::parse(beyond, kLimits);
    ASSERT_FALSE(refused) << beyond;
    EXPECT_EQ(refused.error().message, "The JSON document was too deep (too many nested objects and arrays)");
    EXPECT_EQ(refused.error().offset, 8u) << beyond;
  }
}

}  // namespace
}  // namespace prax::sorvik
