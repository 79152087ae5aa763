#include "prax_sorvik/json_document.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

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

// Whether simdjson holds a number token that Boost.JSON read as a double: a whole number
// only within 64 bits (Boost.JSON reads wider ones as doubles), a fraction or exponent
// only when it stays finite (one that rounds to zero is held as that).
bool dom_holds(std::string_view token, double approximate) {
  if (token.find_first_of(".eE") == std::string_view::npos) return false;
  double exact = 0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), exact);
  if (error == std::errc()) return std::isfinite(exact);
  // Out of range either way: beyond the largest double, or below the smallest.
  return std::fabs(approximate) < 1.0;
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
    if (!dom_holds(number, value)) {
      unheld_.push_back({static_cast<std::size_t>(number.data() - text_.data()), number.size()});
    } else if (std::isfinite(value)) {
      held_.push_back(number);
    }
    return true;
  }
  bool on_bool(bool, boost::json::error_code&) { return true; }
  bool on_null(boost::json::error_code&) { return true; }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

  std::vector<NumberToken>& unheld() { return unheld_; }
  const std::vector<std::string_view>& held() const { return held_; }

 private:
  std::string_view text_;
  std::vector<NumberToken> unheld_;
  std::vector<std::string_view> held_;
};

struct Scan {
  std::optional<std::size_t> fault_offset;
  bool too_deep = false;
  std::vector<NumberToken> unheld;
  std::vector<std::string_view> held;
};

Scan scan(std::string_view text, std::size_t max_levels) {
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
  result.held = parser.handler().held();
  return result;
}

// The document with each number the DOM cannot hold replaced by a distinct normal double
// that no other number of the document has (a normal double is read exactly by both
// std::from_chars and simdjson, so "no other" is known from the tokens alone).
struct Rewrite {
  std::string text;
  std::vector<double> values;  // one per replaced token, in document order
};

Rewrite rewrite(std::string_view text, const std::vector<NumberToken>& unheld,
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
  for (const NumberToken& token : unheld) {
    double stand_in = std::bit_cast<double>(bits++);
    while (std::binary_search(taken.begin(), taken.end(), stand_in)) stand_in = std::bit_cast<double>(bits++);
    std::array<char, 32> digits{};
    const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), stand_in);
    result.text.append(text.substr(copied, token.offset - copied));
    result.text.append(digits.data(), written.ptr);
    copied = token.offset + token.length;
    result.values.push_back(stand_in);
  }
  result.text.append(text.substr(copied));
  return result;
}

// ---- Placing a part of a document that both readers accepted ----

std::size_t skip_string(std::string_view text, std::size_t at) {
  ++at;  // the opening quote
  while (at < text.size()) {
    if (text[at] == '\\') {
      at += 2;
    } else if (text[at] == '"') {
      return at + 1;
    } else {
      ++at;
    }
  }
  return text.size();
}

std::size_t skip_value(std::string_view text, std::size_t at) {
  if (at >= text.size()) return text.size();
  if (text[at] == '"') return skip_string(text, at);
  if (text[at] == '{' || text[at] == '[') {
    std::size_t depth = 0;
    while (at < text.size()) {
      const char c = text[at];
      if (c == '"') {
        at = skip_string(text, at);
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
  while (at < text.size() && !is_json_whitespace(text[at]) && text[at] != ',' && text[at] != ']' &&
         text[at] != '}') {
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
      at = skip_whitespace(text, skip_string(text, at));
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

std::expected<JsonDocument, JsonFault> JsonDocumentReader::parse(std::string_view text,
                                                                 const JsonReadLimits& limits) {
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
  Rewrite rewritten = rewrite(text, found.unheld, found.held);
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
  std::sort(document.stand_ins_.begin(), document.stand_ins_.end(),
            [](const JsonDocument::StandIn& left, const JsonDocument::StandIn& right) {
              return left.value < right.value;
            });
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
