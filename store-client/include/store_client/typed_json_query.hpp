#pragma once

// Building the typed JSON filter of an index query (`sorvik.v1.PredicateExpression`).
// Constructors check field names and values; the combiner bounds the tree's depth and size,
// so every filter the client sends is well formed and small. Pure functions, no state.

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "sorvik/v1/sorvik.pb.h"

namespace store_client {

inline constexpr std::uint32_t kMaxPredicateDepth = 32;
inline constexpr std::uint32_t kMaxPredicateNodes = 256;

// The value of one comparison, carried to the store as canonical JSON text.
struct JsonScalar {
  struct Null {
    bool operator==(const Null&) const = default;
  };
  struct Bool {
    bool value = false;
    bool operator==(const Bool&) const = default;
  };
  struct I64 {
    std::int64_t value = 0;
    bool operator==(const I64&) const = default;
  };
  struct U64 {
    std::uint64_t value = 0;
    bool operator==(const U64&) const = default;
  };
  struct F64 {
    double value = 0.0;
    bool operator==(const F64&) const = default;
  };
  struct String {
    std::string value;
    bool operator==(const String&) const = default;
  };
  using Variant = std::variant<Null, Bool, I64, U64, F64, String>;

  Variant value;

  JsonScalar(Null v) : value(v) {}
  JsonScalar(Bool v) : value(v) {}
  JsonScalar(I64 v) : value(v) {}
  JsonScalar(U64 v) : value(v) {}
  JsonScalar(F64 v) : value(v) {}
  JsonScalar(String v) : value(std::move(v)) {}
  // Plain text is a String scalar.
  JsonScalar(std::string text) : value(String{std::move(text)}) {}
  JsonScalar(std::string_view text) : value(String{std::string(text)}) {}
  JsonScalar(const char* text) : value(String{std::string(text)}) {}

  bool operator==(const JsonScalar&) const = default;
};

// A comparison code passed to the store unchanged; any int32 value may be used
// (static_cast), the named ones are those this system sends.
enum class PredicateOperator : std::int32_t {
  Equality = 1,
  UpperBound = 4,
  LowerBound = 7,
  FullTextMatch = 9,
};

// One node of a typed query. Only `expression` travels to the store.
struct Predicate {
  sorvik::v1::PredicateExpression expression;
  std::uint32_t depth = 0;       // 1 for a field predicate, 1 + deepest child otherwise
  std::uint32_t node_count = 0;  // 1 for a field predicate, 1 + the children's counts otherwise
};

enum class PredicateError {
  InvalidField,
  EmptyMembership,
  EmptyText,
  EmptyConjunction,
  EmptyDisjunction,
  NonFiniteFloat,
  ScalarEncoding,
  ExpressionTooDeep,
  TooManyExpressionNodes,
};

// The display form: the sentence shown to whoever reads the error.
std::string_view display_text(PredicateError error);
// The debug form: the variant's name.
std::string_view debug_text(PredicateError error);
// Streams the display form (also what GoogleTest prints).
std::ostream& operator<<(std::ostream& out, PredicateError error);

// One comparison of `field` with `value`. Fails with InvalidField when the field is empty
// or holds a NUL byte (checked before the value), else with canonical_json_scalar's error.
std::expected<Predicate, PredicateError> field_predicate(std::string field, PredicateOperator op, JsonScalar value);

// A full-text match (operator 9) of `text`, kept untrimmed. Fails with EmptyText when the
// text is empty or only Unicode White_Space (checked before the field name).
std::expected<Predicate, PredicateError> full_text_predicate(std::string field, std::string text);

// Joins the children, in order, into one conjunction (true) or disjunction (false).
// Fails on an empty list, and when the result would be deeper than 32 or have more than
// 256 nodes (depth is checked first).
std::expected<Predicate, PredicateError> combine_predicates(std::vector<Predicate> children, bool conjunction);

// The canonical JSON text of a scalar. Fails with NonFiniteFloat for NaN and infinities and
// with ScalarEncoding when the JSON writer refuses the value (text that is not UTF-8).
std::expected<std::string, PredicateError> canonical_json_scalar(JsonScalar value);

}  // namespace store_client

template <>
struct fmt::formatter<store_client::PredicateError> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(store_client::PredicateError error, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(store_client::display_text(error), ctx);
  }
};
