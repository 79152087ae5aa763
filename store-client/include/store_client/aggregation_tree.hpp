#pragma once

// The aggregation tree of a records-query answer, held as views instead of generated
// messages. A metric answer of 1,000 series with 100 time buckets each is some 300,000
// small messages; building them one allocation at a time costs several times what reading
// the bytes does. The tree keeps every node in one of four flat pools and links siblings
// by index, so reading an answer costs a few vector growths.
//
// Two ways fill it, with the same outcome:
//   - `read_aggregation_tree` walks the bytes of a `QueryRecordsResponse` with every
//     rule `decode_wire_message` enforces (same refusals, same texts) and records the
//     aggregation results on the way; its views point into those bytes;
//   - `aggregation_tree_of` takes an already decoded answer; its views point into it.
// A message field that arrives twice merges as the generated parser merges it: repeated
// fields append, single values take the last occurrence, and switching a oneof's variant
// starts the new variant empty.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "sorvik/v1/sorvik.pb.h"

namespace store_client {

class AggregationTree {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  // What an absent text reads as: empty, but pointing somewhere, as the text of a decoded
  // message does (readers of it may hand its pointer to functions that refuse null).
  static constexpr std::string_view kNoText{""};

  // A singly linked run of nodes of one pool, in arrival order.
  struct Run {
    std::uint32_t first = kNone;
    std::uint32_t last = kNone;
    std::uint32_t size = 0;
  };

  enum class Variant : std::uint8_t { none, bucket, metric };

  // An `IndexAggregationResult`, with the fields of whichever variant it holds (the two
  // variants share their storage, which switching variants starts afresh).
  struct Result {
    std::string_view name = kNoText;
    Variant variant = Variant::none;
    bool has_value_json = false;  // metric
    std::uint32_t next = kNone;
    std::uint64_t contributing_count = 0;  // metric

    // bucket
    const Run& entries() const { return run_; }
    std::string_view next_page_token() const { return text_; }
    // metric; `top_values` holds the `value_json` of each `IndexAggregationValueCount`
    std::string_view value_json() const { return text_; }
    const Run& top_values() const { return run_; }

    Run& mutable_entries() { return run_; }
    Run& mutable_top_values() { return run_; }
    void set_next_page_token(std::string_view token) { text_ = token; }
    void set_value_json(std::string_view value) {
      has_value_json = true;
      text_ = value;
    }

   private:
    std::string_view text_ = kNoText;
    Run run_;
  };

  // An `IndexAggregationEntry` (its name and `completed` results are not kept).
  struct Entry {
    Run key_json;
    std::uint64_t document_count = 0;
    Run children;
    std::uint32_t next = kNone;
  };

  struct Text {
    std::string_view text = kNoText;
    std::uint32_t next = kNone;
  };

  // The answer's `aggregation_results`.
  const Run& top_level() const { return top_level_; }

  const Result& result(std::uint32_t index) const { return results_[index]; }
  const Entry& entry(std::uint32_t index) const { return entries_[index]; }
  const Text& text(std::uint32_t index) const { return texts_[index]; }

  // Calls `visit(index)` for every node of `run`, in order; stops early when it returns false.
  template <typename Node, typename Visit>
  static bool each(const std::vector<Node>& pool, const Run& run, Visit&& visit) {
    for (std::uint32_t at = run.first; at != kNone; at = pool[at].next) {
      if (!visit(at)) return false;
    }
    return true;
  }
  template <typename Visit>
  bool each_result(const Run& run, Visit&& visit) const {
    return each(results_, run, visit);
  }
  template <typename Visit>
  bool each_entry(const Run& run, Visit&& visit) const {
    return each(entries_, run, visit);
  }
  template <typename Visit>
  bool each_text(const Run& run, Visit&& visit) const {
    return each(texts_, run, visit);
  }

  // Building (used by the two readers).
  std::uint32_t add_result(Run& run);
  std::uint32_t add_entry(Run& run);
  std::uint32_t add_text(Run& run, std::string_view text);
  void set_text(std::uint32_t index, std::string_view text) { texts_[index].text = text; }
  Result& mutable_result(std::uint32_t index) { return results_[index]; }
  Entry& mutable_entry(std::uint32_t index) { return entries_[index]; }
  Run& mutable_top_level() { return top_level_; }
  // How many nodes of each pool an answer holds, counted before reading it, so that each
  // pool is allocated once at its final size: room guessed from the answer's size was
  // several times the answer, and growing by doubling holds old and new pools at once.
  struct NodeCounts {
    std::size_t results = 0;
    std::size_t entries = 0;
    std::size_t texts = 0;
  };
  void reserve(const NodeCounts& counts);
  // The nodes held and the room allocated for them, over the three pools.
  std::size_t node_count() const { return results_.size() + entries_.size() + texts_.size(); }
  std::size_t node_capacity() const { return results_.capacity() + entries_.capacity() + texts_.capacity(); }

 private:
  template <typename Node>
  static std::uint32_t append(std::vector<Node>& pool, Run& run, Node node);

  Run top_level_;
  std::vector<Result> results_;
  std::vector<Entry> entries_;
  std::vector<Text> texts_;
};

// Checks `bytes` as one `QueryRecordsResponse` exactly as `decode_wire_message` does and
// returns its aggregation tree, whose views point into `bytes`. A failure is the same
// description `decode_wire_message` gives and never a partial tree.
std::expected<AggregationTree, std::string> read_aggregation_tree(std::string_view bytes);

// The aggregation tree of a decoded answer; its views point into `answer`.
AggregationTree aggregation_tree_of(const sorvik::v1::QueryRecordsResponse& answer);

}  // namespace store_client
