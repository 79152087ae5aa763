/*
 * Checks how query predicates are built and limited. A scalar becomes canonical JSON text,
 * field_predicate and full_text_predicate store one such text in a leaf, and combine_predicates
 * joins children under a conjunction or disjunction. Each Predicate carries its depth and node
 * count beside its expression, and combining relies on these two numbers, which is why the limit
 * tests can set them by hand. Failures come back as PredicateError values, and where two apply the
 * tests fix which one is reported.
 */
#include "store_client/typed_json_query.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace store_client {
namespace {

namespace v1 = sorvik::v1;
using namespace std::string_literals;

Predicate leaf(std::string field = "f") {
  auto predicate = field_predicate(std::move(field), PredicateOperator::Equality, JsonScalar::I64{1});
  // gtest's ASSERT macros need a function returning void, so this helper can use only the EXPECT
  // form.
  EXPECT_TRUE(predicate.has_value());
  return std::move(predicate).value();
}

TEST(TypedJsonQueryTest, CanonicalScalars) {
  struct Case {
    JsonScalar value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {JsonScalar::Null{}, "null"},
      {JsonScalar::Bool{true}, "true"},
      {JsonScalar::Bool{false}, "false"},
      {JsonScalar::I64{-5}, "-5"},
      {JsonScalar::I64{0}, "0"},
      {JsonScalar::I64{std::numeric_limits<std::int64_t>::max()}, "9223372036854775807"},
      {JsonScalar::I64{std::numeric_limits<std::int64_t>::min()}, "-9223372036854775808"},
      {JsonScalar::U64{0}, "0"},
      {JsonScalar::U64{18446744073709551615u}, "18446744073709551615"},
      {JsonScalar::F64{1.5}, "1.5"},
      {JsonScalar::F64{0.1}, "0.1"},
      {"plain", "\"plain\""},
      {"q\"\t\x01", "\"q\\\"\\t\\u0001\""},
      {"\\/\b\f\n\r\x1f\x7f", "\"\\\\/\\b\\f\\n\\r\\u001f\x7f\""},
      {"é漢", "\"é漢\""},
  };
  for (const Case& c : cases) {
    auto text = canonical_json_scalar(c.value);
    ASSERT_TRUE(text.has_value()) << c.text;
    EXPECT_EQ(*text, c.text);
  }
}

TEST(TypedJsonQueryTest, NonFiniteFloatsAndInvalidTextFail) {
  EXPECT_EQ(canonical_json_scalar(JsonScalar::F64{std::nan("")}).error(), PredicateError::NonFiniteFloat);
  EXPECT_EQ(canonical_json_scalar(JsonScalar::F64{-INFINITY}).error(), PredicateError::NonFiniteFloat);
  // The byte 0xFF occurs nowhere in valid UTF-8, so this text has no JSON form.
  EXPECT_EQ(canonical_json_scalar("\xff"s).error(), PredicateError::ScalarEncoding);
}

TEST(TypedJsonQueryTest, FieldPredicateHoldsOneCanonicalValue) {
  auto predicate = field_predicate("timestamp_ms", PredicateOperator::LowerBound, JsonScalar::I64{-5});
  ASSERT_TRUE(predicate.has_value());
  // A leaf counts itself, so both numbers start at 1 and not at 0.
  EXPECT_EQ(predicate->depth, 1u);
  EXPECT_EQ(predicate->node_count, 1u);
  const v1::FieldPredicate& comparison = predicate->expression.field_predicate();
  EXPECT_EQ(comparison.field(), "timestamp_ms");
  // The accessor ends in an underscore because operator is a C++ keyword.
  EXPECT_EQ(comparison.operator_(), 7);
  ASSERT_EQ(comparison.values_size(), 1);
  EXPECT_EQ(comparison.values(0), "-5");

  // Operator codes pass through unchecked.
  auto unusual = field_predicate("f", static_cast<PredicateOperator>(-3), JsonScalar::Null{});
  ASSERT_TRUE(unusual.has_value());
  EXPECT_EQ(unusual->expression.field_predicate().operator_(), -3);
}

TEST(TypedJsonQueryTest, InvalidFieldIsCheckedBeforeTheValue) {
  // The s suffix keeps the NUL inside the second name; a plain literal would be cut to "a". The
  // value is NaN as well, so getting InvalidField shows that the name is checked first.
  for (std::string field : {""s, "a\0b"s}) {
    EXPECT_EQ(field_predicate(field, PredicateOperator::Equality, JsonScalar::F64{std::nan("")}).error(),
              PredicateError::InvalidField);
  }
  EXPECT_EQ(field_predicate("f", PredicateOperator::Equality, JsonScalar::F64{INFINITY}).error(),
            PredicateError::NonFiniteFloat);
}

TEST(TypedJsonQueryTest, FullTextPredicate) {
  // Both arguments are bad here and the text error wins, so this function checks in the opposite
  // order to field_predicate: a bad field name is reported only once the text is known to hold
  // something.
  EXPECT_EQ(full_text_predicate("", "   ").error(), PredicateError::EmptyText);
  EXPECT_EQ(full_text_predicate("body", "").error(), PredicateError::EmptyText);
  // Blank means Unicode white space. Several of these characters take two or three bytes in UTF-8,
  // so a check byte by byte would take them for content.
  EXPECT_EQ(
      full_text_predicate("body", "\t\n\v\f\r \u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000").error(),
      PredicateError::EmptyText);
  EXPECT_EQ(full_text_predicate("", "x").error(), PredicateError::InvalidField);

  auto predicate = full_text_predicate("body", " error ");
  ASSERT_TRUE(predicate.has_value());
  EXPECT_EQ(predicate->expression.field_predicate().operator_(), 9);
  // Blanks around the word survive: trimming serves the emptiness check and does not alter the
  // stored value, which is a quoted JSON string.
  EXPECT_EQ(predicate->expression.field_predicate().values(0), "\" error \"");
  // A zero-width space is not White_Space.
  EXPECT_TRUE(full_text_predicate("body", "\u200b").has_value());
}

TEST(TypedJsonQueryTest, CombineKeepsOrderAndCountsNodes) {
  std::vector<Predicate> children;
  children.push_back(leaf("a"));
  children.push_back(leaf("b"));
  // The flag picks the kind of node: true gives a conjunction, false a disjunction. The new node
  // adds one level above its leaves, 1 + 1 = 2, and itself to the count, 1 + 1 + 1 = 3.
  auto combined = combine_predicates(std::move(children), false);
  ASSERT_TRUE(combined.has_value());
  EXPECT_EQ(combined->depth, 2u);
  EXPECT_EQ(combined->node_count, 3u);
  const auto& list = combined->expression.disjunction().children();
  ASSERT_EQ(list.size(), 2);
  EXPECT_EQ(list[0].field_predicate().field(), "a");
  EXPECT_EQ(list[1].field_predicate().field(), "b");

  std::vector<Predicate> one;
  one.push_back(leaf());
  // A single child is wrapped like any other list and not handed back unchanged, so depth and
  // count still grow by one.
  auto single = combine_predicates(std::move(one), true);
  ASSERT_TRUE(single.has_value());
  EXPECT_TRUE(single->expression.has_conjunction());
  EXPECT_EQ(single->depth, 2u);
  EXPECT_EQ(single->node_count, 2u);
}

TEST(TypedJsonQueryTest, EmptyListsFail) {
  EXPECT_EQ(combine_predicates({}, true).error(), PredicateError::EmptyConjunction);
  EXPECT_EQ(combine_predicates({}, false).error(), PredicateError::EmptyDisjunction);
}

TEST(TypedJsonQueryTest, NodeCountLimit) {
  auto leaves = [](int count) {
    std::vector<Predicate> children;
    for (int i = 0; i < count; ++i) children.push_back(leaf());
    return children;
  };
  // The combining node counts too: 255 leaves make 256 nodes, which is still allowed, and 256
  // leaves make 257.
  auto at_limit = combine_predicates(leaves(255), true);
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(at_limit->node_count, 256u);
  EXPECT_EQ(combine_predicates(leaves(256), true).error(), PredicateError::TooManyExpressionNodes);
}

TEST(TypedJsonQueryTest, DepthLimit) {
  Predicate current = leaf();
  // The leaf has depth 1 and each round adds 1, so round 31 reaches 32, the deepest allowed; one
  // more wrap would make 33. The node count is also just 32 by then, so the other limit cannot
  // interfere.
  for (int wrap = 1; wrap <= 31; ++wrap) {
    std::vector<Predicate> one;
    one.push_back(std::move(current));
    auto wrapped = combine_predicates(std::move(one), true);
    ASSERT_TRUE(wrapped.has_value()) << wrap;
    current = std::move(wrapped).value();
  }
  EXPECT_EQ(current.depth, 32u);
  std::vector<Predicate> one;
  one.push_back(std::move(current));
  EXPECT_EQ(combine_predicates(std::move(one), true).error(), PredicateError::ExpressionTooDeep);
}

TEST(TypedJsonQueryTest, OverflowAndOrderOfTheLimitChecks) {
  // Both limits broken: the depth error wins.
  Predicate deep = leaf();
  // The expression stays a plain leaf; the stored numbers alone trigger the error.
  deep.depth = 40;
  deep.node_count = 1000;
  std::vector<Predicate> both;
  both.push_back(std::move(deep));
  EXPECT_EQ(combine_predicates(std::move(both), true).error(), PredicateError::ExpressionTooDeep);

  Predicate max_depth = leaf();
  // Adding one level in 32 bits would wrap to 0 and look shallow.
  max_depth.depth = std::numeric_limits<std::uint32_t>::max();
  std::vector<Predicate> overflow_depth;
  overflow_depth.push_back(std::move(max_depth));
  EXPECT_EQ(combine_predicates(std::move(overflow_depth), true).error(), PredicateError::ExpressionTooDeep);

  // Node counts that wrap around 32 bits must not sneak under the limit.
  std::vector<Predicate> overflow_nodes;
  for (int i = 0; i < 2; ++i) {
    Predicate big = leaf();
    // Two of these sum to 2^32, which is 0 in 32 bits; with the new node the total would read 1,
    // far below 256.
    big.node_count = 0x80000000u;
    overflow_nodes.push_back(std::move(big));
  }
  EXPECT_EQ(combine_predicates(std::move(overflow_nodes), false).error(), PredicateError::TooManyExpressionNodes);
}

TEST(TypedJsonQueryTest, ErrorDisplayAndDebugForms) {
  EXPECT_EQ(display_text(PredicateError::InvalidField), "predicate field must be non-empty and contain no NUL");
  EXPECT_EQ(display_text(PredicateError::EmptyMembership), "IN requires at least one value");
  EXPECT_EQ(display_text(PredicateError::TooManyExpressionNodes),
            "predicate expression exceeds the maximum node count of 256");
  EXPECT_EQ(debug_text(PredicateError::ExpressionTooDeep), "ExpressionTooDeep");
  EXPECT_EQ(debug_text(PredicateError::ScalarEncoding), "ScalarEncoding");
  // Formatting with fmt yields the display sentence, not the enumerator's name that debug_text
  // gives.
  EXPECT_EQ(fmt::format("{}", PredicateError::EmptyText), "full-text and phrase predicates require non-empty text");
}

}  // namespace
}  // namespace store_client
