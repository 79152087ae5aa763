#pragma once

// Second readings of the host's small JSON records (a query target, the data-source
// settings, the secure settings), from the second JSON reader's tree: the record each
// document gives, or the refusal with the pieces its text must contain. Kinds are never
// coerced; a key given twice is refused; unknown keys are skipped whatever they hold.
//
// The readers' nesting limit is their own, but at least the stored records' 127 levels:
// `limit_free` is false for a deeper document, whose verdict the caller then leaves open.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "json_tree.hpp"
#include "stored_json_check.hpp"
#include <prax_grafana/host/query.hpp>
#include <prax_grafana/host/settings.hpp>

namespace fuzz {

template <typename R>
struct Reading {
  std::optional<R> record;             // when accepted
  std::vector<std::string> pieces;     // when refused: what its text names (may be none)
  bool limit_free = true;              // false: nested deeper than every reader must accept
  bool has_long_whole_number = false;  // a whole number beyond 64 bits anywhere in it
};

inline bool holds_long_whole_number(const json::Value& value) {
  if (value.kind == json::Kind::number) return value.number.integer_syntax && !value.number.exact;
  for (const json::Value& item : value.items) {
    if (holds_long_whole_number(item)) return true;
  }
  return false;
}

// Reads a record in object form (members matched by name, each known one at most once) or
// array form (positional, at most N elements), with `read(index, value)` returning the
// refusal pieces of a member or nothing.
template <typename R, std::size_t N, typename ReadMember>
Reading<R> read_small_record_as_is(std::string_view text, const std::array<std::string_view, N>& names, R record,
                                   ReadMember&& read) {
  Reading<R> reading;
  const std::optional<json::Value> document = json::read(text.empty() ? std::string_view("{}") : text);
  if (!document) return reading;
  reading.limit_free = document->depth <= kStoredNestingLevels;
  reading.has_long_whole_number = holds_long_whole_number(*document);
  if (document->is_object()) {
    std::array<bool, N> seen{};
    for (std::size_t m = 0; m < document->keys.size(); ++m) {
      std::size_t index = 0;
      while (index < N && names[index] != document->keys[m]) ++index;
      if (index == N) continue;
      if (seen[index]) {
        reading.pieces = {"duplicate field `" + std::string(names[index]) + "`"};
        return reading;
      }
      seen[index] = true;
      if (auto refused = read(record, index, document->items[m])) {
        reading.pieces = std::move(*refused);
        return reading;
      }
    }
    reading.record = std::move(record);
    return reading;
  }
  if (document->is_array()) {
    if (document->items.size() > N) {
      reading.pieces = {"invalid length"};
      return reading;
    }
    for (std::size_t index = 0; index < document->items.size(); ++index) {
      if (auto refused = read(record, index, document->items[index])) {
        reading.pieces = std::move(*refused);
        return reading;
      }
    }
    reading.record = std::move(record);
    return reading;
  }
  reading.pieces = {"invalid type"};
  return reading;
}

template <typename R, std::size_t N, typename ReadMember>
Reading<R> read_small_record(std::string_view text, const std::array<std::string_view, N>& names, R record,
                             ReadMember&& read) {
  Reading<R> reading = read_small_record_as_is(text, names, std::move(record), std::forward<ReadMember>(read));
  // A reader that cannot hold a whole number beyond 64 bits refuses such a document before
  // it reads the record; its text then names the number, not the member.
  if (!reading.record && reading.has_long_whole_number) reading.pieces.clear();
  return reading;
}

using Pieces = std::optional<std::vector<std::string>>;

inline Pieces refuse_member(std::string_view name) { return std::vector<std::string>{"`" + std::string(name) + "`"}; }

inline Pieces read_string_member(std::string& target, const json::Value& value, std::string_view name) {
  if (!value.is_string()) return refuse_member(name);
  target = value.text;
  return std::nullopt;
}

inline constexpr std::array<std::string_view, 11> kQueryKeys = {"signal",   "metric",    "search",   "traceId",
                                                                "severity", "operation", "labels",   "groupBy",
                                                                "quantile", "limit",     "pageToken"};
inline constexpr std::array<std::string_view, 8> kAggregationNames = {
    "latest", "mean", "sum", "min", "max", "rate", "histogram_quantile", "count"};

inline std::optional<prax::grafana::Aggregation> aggregation_named(std::string_view name) {
  for (std::size_t i = 0; i < kAggregationNames.size(); ++i) {
    if (kAggregationNames[i] == name) return static_cast<prax::grafana::Aggregation>(i);
  }
  return std::nullopt;
}

inline bool is_whole(const json::Value& value) {
  return value.kind == json::Kind::number && value.number.integer_syntax && value.number.exact;
}

inline Pieces read_query_member(prax::grafana::Query& query, std::size_t index, const json::Value& value) {
  using prax::grafana::Aggregation;
  switch (index) {
    case 0: return read_string_member(query.signal, value, "signal");
    case 1: return read_string_member(query.metric, value, "metric");
    case 2: return read_string_member(query.search, value, "search");
    case 3: return read_string_member(query.trace_id, value, "traceId");
    case 4: {
      if (value.kind == json::Kind::null) {
        query.severity.reset();
        return std::nullopt;
      }
      if (!is_whole(value)) return refuse_member("severity");
      const json::Number& n = value.number;
      if (n.is_negative ? n.negative < std::numeric_limits<std::int32_t>::min()
                        : n.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        return refuse_member("severity");
      }
      query.severity =
          n.is_negative ? static_cast<std::int32_t>(n.negative) : static_cast<std::int32_t>(n.unsigned_value);
      return std::nullopt;
    }
    case 5: {
      if (value.is_string()) {
        auto named = aggregation_named(value.text);
        if (!named) return std::vector<std::string>{"unknown variant `" + value.text + "`"};
        query.operation = *named;
        return std::nullopt;
      }
      if (!value.is_object() || value.keys.empty()) return std::vector<std::string>{"`operation`"};
      auto named = aggregation_named(value.keys[0]);
      if (!named) return std::vector<std::string>{"unknown variant `" + value.keys[0] + "`"};
      if (value.items[0].kind != json::Kind::null || value.keys.size() != 1)
        return std::vector<std::string>{"`operation`"};
      query.operation = *named;
      return std::nullopt;
    }
    case 6: {
      if (!value.is_object()) return refuse_member("labels");
      std::map<std::string, std::string> labels;
      for (std::size_t i = 0; i < value.keys.size(); ++i) {
        if (!value.items[i].is_string()) return refuse_member("labels");
        labels.insert_or_assign(value.keys[i], value.items[i].text);
      }
      query.labels = std::move(labels);
      return std::nullopt;
    }
    case 7: {
      if (!value.is_array()) return refuse_member("groupBy");
      std::vector<std::string> names;
      for (const json::Value& item : value.items) {
        if (!item.is_string()) return refuse_member("groupBy");
        names.push_back(item.text);
      }
      query.group_by = std::move(names);
      return std::nullopt;
    }
    case 8: {
      if (value.kind == json::Kind::null) {
        query.quantile.reset();
        return std::nullopt;
      }
      if (value.kind != json::Kind::number) return refuse_member("quantile");
      const json::Number& n = value.number;
      query.quantile = !n.exact        ? n.floating
                       : n.is_negative ? static_cast<double>(n.negative)
                                       : static_cast<double>(n.unsigned_value);
      return std::nullopt;
    }
    case 9:
      if (!is_whole(value) || value.number.is_negative) return refuse_member("limit");
      query.limit = value.number.unsigned_value;
      return std::nullopt;
    case 10: {
      if (!value.is_array()) return refuse_member("pageToken");
      std::vector<std::uint8_t> bytes;
      for (const json::Value& item : value.items) {
        if (!is_whole(item) || item.number.is_negative || item.number.unsigned_value > 255)
          return refuse_member("pageToken");
        bytes.push_back(static_cast<std::uint8_t>(item.number.unsigned_value));
      }
      query.page_token = std::move(bytes);
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

inline Reading<prax::grafana::Query> read_query_target(std::string_view text) {
  return read_small_record(text, kQueryKeys, prax::grafana::Query{}, read_query_member);
}

inline constexpr std::array<std::string_view, 3> kSettingsKeys = {"endpoint", "tenant", "bucket"};

inline Reading<prax::grafana::Settings> read_settings_document(std::string_view text) {
  return read_small_record(
      text, kSettingsKeys, prax::grafana::Settings{},
      [](prax::grafana::Settings& settings, std::size_t index, const json::Value& value) {
        std::string& target = index == 0 ? settings.endpoint : index == 1 ? settings.tenant : settings.bucket;
        return read_string_member(target, value, kSettingsKeys[index]);
      });
}

inline constexpr std::array<std::string_view, 1> kSecretsKeys = {"clientSecret"};

inline Reading<prax::grafana::Secrets> read_secrets_document(std::string_view text) {
  return read_small_record(text, kSecretsKeys, prax::grafana::Secrets{},
                           [](prax::grafana::Secrets& secrets, std::size_t, const json::Value& value) {
                             return read_string_member(secrets.client_secret, value, "clientSecret");
                           });
}

// Compares a reader's outcome with the second reading: equal records, or a refusal whose
// text holds every piece. Deeper than the common limit, a refusal is the reader's right.
template <typename R>
void check_reading(const prax::Result<R>& read, const Reading<R>& expected, std::string_view what) {
  const std::string name(what);
  if (!expected.record) {
    if (read) invariant_failed((name + " accepted where the second reading refuses").c_str());
    for (const std::string& piece : expected.pieces) {
      if (read.error().message().find(piece) == std::string::npos) {
        invariant_failed((name + " refusal \"" + read.error().message() + "\" lacks \"" + piece + "\"").c_str());
      }
    }
    return;
  }
  if (!read) {
    if (!expected.limit_free) return;
    invariant_failed((name + " refused where the second reading accepts: " + read.error().message()).c_str());
  }
  if (!(*read == *expected.record)) invariant_failed((name + " differs from the second reading").c_str());
}

}  // namespace fuzz
