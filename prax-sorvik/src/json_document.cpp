#include "prax_sorvik/json_document.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include "detail/json_tokens.hpp"

namespace prax::sorvik {

class JsonDocumentReader {
 public:
  static std::expected<JsonDocument, JsonFault> parse(std::string_view text, const JsonReadLimits& limits);
};

namespace {

constexpr std::size_t kInitialParserCapacity = 4'096;

bool is_json_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_whitespace(std::string_view text, std::size_t at) {
  while (at < text.size() && is_json_whitespace(text[at])) ++at;
  return at;
}

// The thread's parsers, one per nesting limit in use (stored records and facet values
// share one, query targets and settings another). Their buffers are allocated once and
// grow to the largest document a caller lets them read.
simdjson::dom::parser* thread_parser(std::size_t max_depth, simdjson::error_code& error) {
  struct Slot {
    std::size_t max_depth = 0;
    std::unique_ptr<simdjson::dom::parser> parser;
  };
  thread_local std::array<Slot, 4> slots;
  for (Slot& slot : slots) {
    if (slot.parser && slot.max_depth == max_depth) return slot.parser.get();
  }
  for (Slot& slot : slots) {
    if (slot.parser) continue;
    auto fresh = std::make_unique<simdjson::dom::parser>();
    error = fresh->allocate(kInitialParserCapacity, max_depth);
    if (error != simdjson::SUCCESS) return nullptr;
    slot = {max_depth, std::move(fresh)};
    return slot.parser.get();
  }
  return nullptr;  // more limits than slots: the caller reads with a parser of its own
}

std::unique_ptr<simdjson::dom::parser> own_parser(std::size_t capacity, std::size_t max_depth,
                                                  simdjson::error_code& error) {
  auto parser = std::make_unique<simdjson::dom::parser>();
  error = parser->allocate(std::max<std::size_t>(capacity, 1), max_depth);
  if (error != simdjson::SUCCESS) return nullptr;
  return parser;
}

// ---- The second reader: Boost.JSON's, which places its faults and reads any number ----

// A number token the DOM cannot hold.
struct NumberToken {
  std::size_t offset;
  std::size_t length;
};

// How simdjson reads a number token that Boost.JSON read as a double: a whole number only
// within 64 bits (Boost.JSON reads wider ones as doubles), a fraction or exponent when it
// stays finite. One below the smallest double rounds to a zero of its sign; simdjson reads
// most such tokens so, but refuses one whose exponent has too many digits, so every such
// token is handed to it as that zero.
enum class DomReading { holds, cannot_hold, rounds_to_zero };

DomReading dom_reading(std::string_view token, double approximate) {
  if (token.find_first_of(".eE") == std::string_view::npos) return DomReading::cannot_hold;
  double exact = 0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), exact);
  if (error == std::errc()) return std::isfinite(exact) ? DomReading::holds : DomReading::cannot_hold;
  // Out of range either way: beyond the largest double, or below the smallest.
  return std::fabs(approximate) < 1.0 ? DomReading::rounds_to_zero : DomReading::cannot_hold;
}

class ScanHandler {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  explicit ScanHandler(std::string_view text) : text_(text) {}

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_object_begin(boost::json::error_code&) { return true; }
  bool on_object_end(std::size_t, boost::json::error_code&) { return true; }
  bool on_array_begin(boost::json::error_code&) { return true; }
  bool on_array_end(std::size_t, boost::json::error_code&) { return true; }
  bool on_key_part(boost::json::string_view, std::size_t, boost::json::error_code&) { return true; }
  bool on_key(boost::json::string_view, std::size_t, boost::json::error_code&) { return true; }
  bool on_string_part(boost::json::string_view, std::size_t, boost::json::error_code&) { return true; }
  bool on_string(boost::json::string_view, std::size_t, boost::json::error_code&) { return true; }
  bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_int64(std::int64_t, boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_double(double value, boost::json::string_view token, boost::json::error_code&) {
    // The whole document is handed over in one piece, so every token lies within it.
    const std::string_view number(token.data(), token.size());
    const NumberToken place{static_cast<std::size_t>(number.data() - text_.data()), number.size()};
    switch (dom_reading(number, value)) {
      case DomReading::cannot_hold: unheld_.push_back(place); break;
      case DomReading::rounds_to_zero: zeroed_.push_back(place); break;
      case DomReading::holds:
        if (std::isfinite(value)) held_.push_back(number);
        break;
    }
    return true;
  }
  bool on_bool(bool, boost::json::error_code&) { return true; }
  bool on_null(boost::json::error_code&) { return true; }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

  std::vector<NumberToken>& unheld() { return unheld_; }
  std::vector<NumberToken>& zeroed() { return zeroed_; }
  const std::vector<std::string_view>& held() const { return held_; }

 private:
  std::string_view text_;
  std::vector<NumberToken> unheld_;
  std::vector<NumberToken> zeroed_;
  std::vector<std::string_view> held_;
};

struct Scan {
  std::optional<std::size_t> fault_offset;
  bool too_deep = false;
  std::vector<NumberToken> unheld;
  std::vector<NumberToken> zeroed;  // numbers that round to zero, written as that zero
  std::vector<std::string_view> held;
};

// Boost.JSON refuses an exponent beyond 32 bits, which JSON allows and simdjson refuses
// beyond 18 digits. Before the scan, each well-formed number token with such an exponent
// is replaced, in a copy of the same length, by a number Boost.JSON reads the same way:
// "0" when the number rounds to zero (a negative exponent, or no digit but zeros before
// it), else "1e999" (beyond the largest double, so held as its own text). Padding with
// spaces keeps every other offset in place.
struct WideExponents {
  std::string text;                 // the copy; empty when the document has no such token
  std::vector<NumberToken> zeroed;  // tokens that round to zero
  std::vector<NumberToken> beyond;  // tokens beyond the largest double
};

// The end of the number token at `at` when it is well formed and its exponent has more
// digits (after leading zeros) than fit 32 bits; 0 otherwise. `negative_exponent` and
// `zero_mantissa` describe it.
std::size_t wide_exponent_token(std::string_view text, std::size_t at, bool& negative_exponent, bool& zero_mantissa) {
  const auto digit = [&](std::size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  std::size_t i = at;
  if (i < text.size() && text[i] == '-') ++i;
  if (!digit(i)) return 0;
  zero_mantissa = true;
  if (text[i] == '0') {
    ++i;
  } else {
    for (; digit(i); ++i) zero_mantissa = zero_mantissa && text[i] == '0';
  }
  if (i < text.size() && text[i] == '.') {
    if (!digit(++i)) return 0;
    for (; digit(i); ++i) zero_mantissa = zero_mantissa && text[i] == '0';
  }
  if (i >= text.size() || (text[i] != 'e' && text[i] != 'E')) return 0;
  ++i;
  negative_exponent = i < text.size() && text[i] == '-';
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  if (!digit(i)) return 0;
  while (i < text.size() && text[i] == '0') ++i;
  const std::size_t significant = i;
  while (digit(i)) ++i;
  const std::string_view exponent = text.substr(significant, i - significant);
  const bool wide = exponent.size() > 10 || (exponent.size() == 10 && exponent > "2147483647");
  return wide ? i : 0;
}

WideExponents replace_wide_exponents(std::string_view text) {
  WideExponents result;
  for (std::size_t at = detail::next_number_token(text, 0); at < text.size();
       at = detail::next_number_token(text, at)) {
    bool negative_exponent = false;
    bool zero_mantissa = false;
    const std::size_t end = wide_exponent_token(text, at, negative_exponent, zero_mantissa);
    if (end == 0) {  // an ordinary number, or a malformed one the scan will place
      at = detail::number_token_end(text, at);
      continue;
    }
    if (result.text.empty()) result.text.assign(text);
    const bool rounds_to_zero = negative_exponent || zero_mantissa;
    const std::string_view replacement = rounds_to_zero ? "0" : "1e999";
    result.text.replace(at, end - at, std::string(replacement) + std::string(end - at - replacement.size(), ' '));
    (rounds_to_zero ? result.zeroed : result.beyond).push_back({at, end - at});
    at = end;
  }
  return result;
}

Scan scan(std::string_view original, std::size_t max_levels) {
  WideExponents wide = replace_wide_exponents(original);
  const std::string_view text = wide.text.empty() ? original : std::string_view(wide.text);
  boost::json::parse_options options;
  options.max_depth = max_levels;
  boost::json::basic_parser<ScanHandler> parser(options, text);
  boost::json::error_code error;
  const std::size_t consumed = parser.write_some(false, text.data(), text.size(), error);
  Scan result;
  if (error) {
    result.fault_offset = std::min(consumed, text.size());
    result.too_deep = error == boost::json::error::too_deep;
  } else if (const std::size_t rest = skip_whitespace(text, consumed); rest != text.size()) {
    result.fault_offset = rest;
  }
  result.unheld = std::move(parser.handler().unheld());
  result.zeroed = std::move(parser.handler().zeroed());
  result.held = parser.handler().held();
  if (!wide.text.empty()) {
    // The held tokens' views lie in the copy, which goes with this call: the same places
    // in the original hold the same tokens.
    for (std::string_view& token : result.held) {
      token = original.substr(static_cast<std::size_t>(token.data() - text.data()), token.size());
    }
    // The stand-ins' own tokens are shorter: give them back the original's extent.
    for (NumberToken& token : result.unheld) {
      const auto found = std::find_if(wide.beyond.begin(), wide.beyond.end(),
                                      [&](const NumberToken& replaced) { return replaced.offset == token.offset; });
      if (found != wide.beyond.end()) token.length = found->length;
    }
    result.zeroed.insert(result.zeroed.end(), wide.zeroed.begin(), wide.zeroed.end());
    std::sort(result.zeroed.begin(), result.zeroed.end(),
              [](const NumberToken& left, const NumberToken& right) { return left.offset < right.offset; });
  }
  return result;
}

// The document with each number the DOM cannot hold replaced by a distinct normal double
// that no other number of the document has (a normal double is read exactly by both
// std::from_chars and simdjson, so "no other" is known from the tokens alone).
struct Rewrite {
  std::string text;
  std::vector<double> values;  // one per replaced token, in document order
};

Rewrite rewrite(std::string_view text, const std::vector<NumberToken>& unheld, const std::vector<NumberToken>& zeroed,
                const std::vector<std::string_view>& held) {
  std::vector<double> taken;
  taken.reserve(held.size());
  for (std::string_view token : held) {
    double value = 0;
    if (std::from_chars(token.data(), token.data() + token.size(), value).ec == std::errc()) taken.push_back(value);
  }
  std::sort(taken.begin(), taken.end());

  Rewrite result;
  result.text.reserve(text.size() + unheld.size() * 24);
  std::uint64_t bits = std::bit_cast<std::uint64_t>(std::numeric_limits<double>::min());
  std::size_t copied = 0;
  std::size_t next_zeroed = 0;
  // The zeros that come before `offset`, each as a zero of its token's sign.
  const auto write_zeroed_before = [&](std::size_t offset) {
    for (; next_zeroed < zeroed.size() && zeroed[next_zeroed].offset < offset; ++next_zeroed) {
      const NumberToken& token = zeroed[next_zeroed];
      result.text.append(text.substr(copied, token.offset - copied));
      result.text.append(text[token.offset] == '-' ? "-0.0" : "0.0");
      copied = token.offset + token.length;
    }
  };
  for (const NumberToken& token : unheld) {
    write_zeroed_before(token.offset);
    double stand_in = std::bit_cast<double>(bits++);
    while (std::binary_search(taken.begin(), taken.end(), stand_in)) stand_in = std::bit_cast<double>(bits++);
    std::array<char, 32> digits{};
    const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), stand_in);
    result.text.append(text.substr(copied, token.offset - copied));
    result.text.append(digits.data(), written.ptr);
    copied = token.offset + token.length;
    result.values.push_back(stand_in);
  }
  write_zeroed_before(text.size());
  result.text.append(text.substr(copied));
  return result;
}

// ---- Placing a part of a document that both readers accepted ----

std::size_t skip_value(std::string_view text, std::size_t at) {
  if (at >= text.size()) return text.size();
  if (text[at] == '"') return detail::skip_json_string(text, at);
  if (text[at] == '{' || text[at] == '[') {
    std::size_t depth = 0;
    while (at < text.size()) {
      const char c = text[at];
      if (c == '"') {
        at = detail::skip_json_string(text, at);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return at + 1;
      }
      ++at;
    }
    return text.size();
  }
  while (at < text.size() && !is_json_whitespace(text[at]) && text[at] != ',' && text[at] != ']' && text[at] != '}') {
    ++at;
  }
  return at;
}

// From the container at `at` to the part `step` names.
std::size_t step_into(std::string_view text, std::size_t at, JsonStep step) {
  if (at >= text.size() || (text[at] != '{' && text[at] != '[')) return at;
  const bool object = text[at] == '{';
  const char close = object ? '}' : ']';
  at = skip_whitespace(text, at + 1);
  for (std::size_t ordinal = 0; at < text.size() && text[at] != close; ++ordinal) {
    const bool wanted = step.part != JsonStep::Part::close && ordinal == step.ordinal;
    if (object) {
      if (wanted && step.part == JsonStep::Part::member_key) return at;
      at = skip_whitespace(text, detail::skip_json_string(text, at));
      if (at < text.size() && text[at] == ':') ++at;
      at = skip_whitespace(text, at);
    }
    if (wanted) return at;
    at = skip_whitespace(text, skip_value(text, at));
    if (at < text.size() && text[at] == ',') at = skip_whitespace(text, at + 1);
  }
  return std::min(at, text.size());
}

}  // namespace

std::string json_position_text(std::string_view document, std::size_t offset) {
  offset = std::min(offset, document.size());
  const std::string_view before = document.substr(0, offset);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t line_start = before.rfind('\n');
  const std::size_t column = 1 + (line_start == std::string_view::npos ? offset : offset - line_start - 1);
  return fmt::format(" at line {} column {}", line, column);
}

std::expected<JsonDocument, JsonFault> JsonDocumentReader::parse(std::string_view text, const JsonReadLimits& limits) {
  JsonDocument document;
  document.text_ = text;
  simdjson::error_code error = simdjson::SUCCESS;
  simdjson::dom::parser* parser = nullptr;
  if (text.size() <= limits.reused_parser_capacity) parser = thread_parser(limits.max_levels, error);
  if (parser == nullptr && error == simdjson::SUCCESS) {
    document.own_parser_ = own_parser(text.size(), limits.max_levels, error);
    parser = document.own_parser_.get();
  }
  if (parser == nullptr) return std::unexpected(JsonFault{simdjson::error_message(error), 0});

  // The parser copies the text into its own padded buffer, so any view will do. Its depth
  // limit refuses every document deeper than max_levels, and also one exactly that deep
  // whose innermost container holds a value; the second reader settles that case.
  const simdjson::error_code first = parser->parse(text.data(), text.size(), true).get(document.root_);
  if (first == simdjson::SUCCESS) return document;

  Scan found = scan(text, limits.max_levels);
  if (found.too_deep) {
    return std::unexpected(JsonFault{simdjson::error_message(simdjson::DEPTH_ERROR), *found.fault_offset});
  }
  Rewrite rewritten = rewrite(text, found.unheld, found.zeroed, found.held);
  // One level more than allowed: the second reader has already held the document to it.
  document.own_parser_ = own_parser(rewritten.text.size(), limits.max_levels + 1, error);
  if (!document.own_parser_) return std::unexpected(JsonFault{simdjson::error_message(error), 0});
  const simdjson::error_code second =
      document.own_parser_->parse(rewritten.text.data(), rewritten.text.size(), true).get(document.root_);
  if (found.fault_offset) {
    // The DOM's own word for the fault, read without the numbers it could not hold.
    const simdjson::error_code reported = second != simdjson::SUCCESS ? second : first;
    return std::unexpected(JsonFault{simdjson::error_message(reported), *found.fault_offset});
  }
  if (second != simdjson::SUCCESS) {
    // The DOM refuses what the second reader accepts: refused all the same, placed at the end.
    return std::unexpected(JsonFault{simdjson::error_message(second), text.size()});
  }
  for (std::size_t index = 0; index < found.unheld.size(); ++index) {
    const NumberToken& token = found.unheld[index];
    document.stand_ins_.push_back({rewritten.values[index], text.substr(token.offset, token.length)});
  }
  std::sort(
      document.stand_ins_.begin(), document.stand_ins_.end(),
      [](const JsonDocument::StandIn& left, const JsonDocument::StandIn& right) { return left.value < right.value; });
  return document;
}

std::expected<JsonDocument, JsonFault> JsonDocument::parse(std::string_view text, const JsonReadLimits& limits) {
  return JsonDocumentReader::parse(text, limits);
}

JsonDocument::~JsonDocument() = default;

std::optional<std::string_view> JsonDocument::number_text(simdjson::dom::element value) const {
  if (stand_ins_.empty() || value.type() != simdjson::dom::element_type::DOUBLE) return std::nullopt;
  const double number = value.get_double().value_unsafe();
  const auto found = std::lower_bound(stand_ins_.begin(), stand_ins_.end(), number,
                                      [](const StandIn& stand_in, double wanted) { return stand_in.value < wanted; });
  if (found == stand_ins_.end() || found->value != number) return std::nullopt;
  return found->text;
}

std::size_t JsonDocument::offset_of(std::initializer_list<JsonStep> path) const noexcept {
  std::size_t at = skip_whitespace(text_, 0);
  for (const JsonStep& step : path) at = step_into(text_, at, step);
  return at;
}

std::string JsonDocument::positioned(std::string_view message, std::initializer_list<JsonStep> path) const {
  return std::string(message) + json_position_text(text_, offset_of(path));
}

}  // namespace prax::sorvik
