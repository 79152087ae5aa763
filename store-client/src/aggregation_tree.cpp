/*
 * Builds a tree of aggregation results from a records answer, given either as encoded bytes or as
 * the generated message. Nodes sit in pools of results, entries and texts and are chained by index
 * into runs. Names and texts are kept as views, so the bytes or the message must outlive the tree.
 * For bytes, the nodes are counted to size the pools, a quick reader for the usual shape is tried,
 * and if it gives up the full walk starts afresh and supplies the tree or the error. Both readers
 * must merge repeated fields alike, or the same bytes could give different trees.
 */
#include "store_client/aggregation_tree.hpp"

#include <climits>
#include <utility>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/common.h>

#include "detail/wire_walk.hpp"
#include "store_client/wire_decode.hpp"

namespace store_client {

// Adds the node at the end of its pool and links it to the run's previous last node. Links are
// indexes because push_back may move the whole pool. For the same reason `run` must not lie inside
// `pool`: callers pass runs held by nodes of another pool, or by no node at all, and a run inside
// the growing pool could dangle before it is updated.
template <typename Node>
std::uint32_t AggregationTree::append(std::vector<Node>& pool, Run& run, Node node) {
  const auto index = static_cast<std::uint32_t>(pool.size());
  pool.push_back(std::move(node));
  if (run.last == kNone) {
    run.first = index;
  } else {
    // Siblings need not be neighbours in the pool, since nested nodes may be added between them.
    // With a run whose last is 4 and a pool of 9 nodes, the new node is 9, node 4 gets next = 9,
    // and last becomes 9.
    pool[run.last].next = index;
  }
  run.last = index;
  ++run.size;
  return index;
}

// Only saves reallocations: a count that is too low is harmless, because the pools still grow on
// demand.
void AggregationTree::reserve(const NodeCounts& counts) {
  results_.reserve(counts.results);
  entries_.reserve(counts.entries);
  texts_.reserve(counts.texts);
}

// The returned index stays good while the pool grows; a reference to the node may not, so callers
// look the node up again after adding others of its kind.
std::uint32_t AggregationTree::add_result(Run& run) { return append(results_, run, Result{}); }
std::uint32_t AggregationTree::add_entry(Run& run) { return append(entries_, run, Entry{}); }
std::uint32_t AggregationTree::add_text(Run& run, std::string_view text) {
  return append(texts_, run, Text{text, kNone});
}

namespace {

using AggregationRun = AggregationTree::Run;
using Variant = AggregationTree::Variant;

// Applies protobuf's oneof rule to a result: the last variant to arrive wins, and a repeat of the
// held one adds to it. Bucket, bucket gives one bucket with the entries of both; bucket, metric,
// bucket keeps only what the last bucket brought.
void start_variant(AggregationTree::Result& result, Variant variant) {
  if (result.variant == variant) return;  // a second occurrence merges into the held one
  const std::string_view name = result.name;
  const std::uint32_t next = result.next;
  // Clears everything the earlier variant stored. Its nodes stay in their pools but no run leads
  // to them any more. The name belongs to the result rather than to the variant, and the link to
  // the run, so both are put back.
  result = AggregationTree::Result{};
  result.name = name;
  result.next = next;
  result.variant = variant;
}

// Field numbers of the aggregation messages, taken from the generated messages so the
// readers cannot drift from the interface.
namespace field {
using sorvik::v1::IndexAggregationBucketResult;
using sorvik::v1::IndexAggregationEntry;
using sorvik::v1::IndexAggregationMetricResult;
using sorvik::v1::IndexAggregationResult;
using sorvik::v1::IndexAggregationValueCount;
// These must be compile-time constants, because the readers use several of them as case labels.
constexpr int kAnswerAggregationResults = sorvik::v1::QueryRecordsResponse::kAggregationResultsFieldNumber;
constexpr int kResultName = IndexAggregationResult::kNameFieldNumber;
constexpr int kResultBucket = IndexAggregationResult::kBucketFieldNumber;
constexpr int kResultMetric = IndexAggregationResult::kMetricFieldNumber;
constexpr int kBucketEntries = IndexAggregationBucketResult::kEntriesFieldNumber;
constexpr int kBucketNextPageToken = IndexAggregationBucketResult::kNextPageTokenFieldNumber;
constexpr int kEntryName = IndexAggregationEntry::kNameFieldNumber;
constexpr int kEntryKeyJson = IndexAggregationEntry::kKeyJsonFieldNumber;
constexpr int kEntryDocumentCount = IndexAggregationEntry::kDocumentCountFieldNumber;
constexpr int kEntryChildren = IndexAggregationEntry::kChildrenFieldNumber;
constexpr int kEntryCompleted = IndexAggregationEntry::kCompletedFieldNumber;
constexpr int kMetricValueJson = IndexAggregationMetricResult::kValueJsonFieldNumber;
constexpr int kMetricContributingCount = IndexAggregationMetricResult::kContributingCountFieldNumber;
constexpr int kMetricTopValues = IndexAggregationMetricResult::kTopValuesFieldNumber;
constexpr int kValueCountValueJson = IndexAggregationValueCount::kValueJsonFieldNumber;
constexpr int kValueCountDocumentCount = IndexAggregationValueCount::kDocumentCountFieldNumber;
}  // namespace field

// Records the aggregation results while the strict walk checks them. Each open message
// the sink took on is one frame: which message it is and the node it fills.
class TreeSink final : public detail::WireSink {
 public:
  explicit TreeSink(AggregationTree& tree) : tree_(tree) {
    // The answer's own frame and 100 nested levels need 101 places, so 102 is enough for the stack
    // not to reallocate.
    open_.reserve(kDecodeNestingBudget + 2);
    open_.push_back({Kind::answer, 0});
  }

  // Returns true after opening a frame for a message whose contents the tree keeps, false for one
  // it does not. The top frame gives a field number its meaning, so fields inside a declined
  // message must not be reported to this sink: they would be taken for fields of the enclosing
  // message.
  bool begin_message(const google::protobuf::FieldDescriptor& descriptor) override {
    const Frame at = open_.back();
    const int number = descriptor.number();
    switch (at.kind) {
      case Kind::answer:
        if (number != field::kAnswerAggregationResults) return false;
        return open(Kind::result, tree_.add_result(tree_.mutable_top_level()));
      case Kind::result: {
        AggregationTree::Result& result = tree_.mutable_result(at.index);
        if (number == field::kResultBucket) {
          start_variant(result, Variant::bucket);
          // The bucket's data is held by the result node itself, so the new frame reuses the
          // result's index; the metric does the same.
          return open(Kind::bucket, at.index);
        }
        if (number == field::kResultMetric) {
          start_variant(result, Variant::metric);
          return open(Kind::metric, at.index);
        }
        return false;
      }
      case Kind::bucket:
        if (number != field::kBucketEntries) return false;
        return open(Kind::entry, tree_.add_entry(tree_.mutable_result(at.index).mutable_entries()));
      case Kind::entry:
        if (number != field::kEntryChildren) return false;  // `completed` is not read
        return open(Kind::result, tree_.add_result(tree_.mutable_entry(at.index).children));
      case Kind::metric:
        if (number != field::kMetricTopValues) return false;  // `hits` are not read
        // The text starts as kNoText and keeps that mark if the top value turns out to carry no
        // value_json.
        return open(Kind::value_count,
                    tree_.add_text(tree_.mutable_result(at.index).mutable_top_values(), AggregationTree::kNoText));
      case Kind::value_count: return false;
    }
    return false;
  }

  // Must run once for each begin_message that returned true and not for a declined one, or later
  // fields land in the wrong node.
  void end_message() override { open_.pop_back(); }

  // Stores the two counts the tree keeps and ignores other numbers. Assignment makes the last
  // occurrence win, as protobuf does for a plain field sent twice.
  void varint(const google::protobuf::FieldDescriptor& descriptor, std::uint64_t value) override {
    const Frame at = open_.back();
    const int number = descriptor.number();
    if (at.kind == Kind::entry && number == field::kEntryDocumentCount) {
      tree_.mutable_entry(at.index).document_count = value;
    } else if (at.kind == Kind::metric && number == field::kMetricContributingCount) {
      tree_.mutable_result(at.index).contributing_count = value;
    }
  }

  // Stores views of the received run without copying. A repeated name or token replaces the
  // earlier one, whereas each key_json adds another text to the entry.
  void length_delimited(const google::protobuf::FieldDescriptor& descriptor, std::string_view run) override {
    const Frame at = open_.back();
    const int number = descriptor.number();
    switch (at.kind) {
      case Kind::result:
        if (number == field::kResultName) tree_.mutable_result(at.index).name = run;
        break;
      case Kind::bucket:
        if (number == field::kBucketNextPageToken) tree_.mutable_result(at.index).set_next_page_token(run);
        break;
      case Kind::entry:
        if (number == field::kEntryKeyJson) tree_.add_text(tree_.mutable_entry(at.index).key_json, run);
        break;
      case Kind::metric:
        if (number == field::kMetricValueJson) tree_.mutable_result(at.index).set_value_json(run);
        break;
      case Kind::value_count:
        if (number == field::kValueCountValueJson) tree_.set_text(at.index, run);
        break;
      case Kind::answer: break;
    }
  }

 private:
  enum class Kind : std::uint8_t { answer, result, bucket, metric, entry, value_count };
  // What `index` refers to depends on the kind: the results pool for result, bucket and metric,
  // the entries pool for entry, the texts pool for value_count. For the answer it is unused.
  struct Frame {
    Kind kind;
    std::uint32_t index;
  };

  bool open(Kind kind, std::uint32_t index) {
    open_.push_back({kind, index});
    return true;
  }

  AggregationTree& tree_;
  std::vector<Frame> open_;
};

void copy_result(AggregationTree& tree, AggregationRun& run, const sorvik::v1::IndexAggregationResult& from);

// Uses `run` only for the first add. The recursion below can grow the results pool, which may move
// the node holding that run, so it must not be touched afterwards.
void copy_entry(AggregationTree& tree, AggregationRun& run, const sorvik::v1::IndexAggregationEntry& from) {
  const std::uint32_t index = tree.add_entry(run);
  for (const std::string& key : from.key_json()) tree.add_text(tree.mutable_entry(index).key_json, key);
  tree.mutable_entry(index).document_count = from.document_count();
  // The entry is looked up again for each child, because copying a child can add entries and move
  // the pool.
  for (const auto& child : from.children()) copy_result(tree, tree.mutable_entry(index).children, child);
}

// Mirrors the generated message, where the oneof is already settled, so start_variant is not
// needed. As in copy_entry, `run` is not used after the first add.
void copy_result(AggregationTree& tree, AggregationRun& run, const sorvik::v1::IndexAggregationResult& from) {
  const std::uint32_t index = tree.add_result(run);
  tree.mutable_result(index).name = from.name();
  if (from.has_bucket()) {
    tree.mutable_result(index).variant = Variant::bucket;
    tree.mutable_result(index).set_next_page_token(from.bucket().next_page_token());
    for (const auto& entry : from.bucket().entries()) {
      // The run is fetched anew for each entry: copying the previous one may have added results
      // and moved this node.
      copy_entry(tree, tree.mutable_result(index).mutable_entries(), entry);
    }
  } else if (from.has_metric()) {
    // Holding a reference is fine in this branch, since only texts are added and the results pool
    // does not grow.
    AggregationTree::Result& result = tree.mutable_result(index);
    const auto& metric = from.metric();
    result.variant = Variant::metric;
    // Presence is tested so that a metric without a value stays distinct from one whose value is
    // empty text.
    if (metric.has_value_json()) result.set_value_json(metric.value_json());
    result.contributing_count = metric.contributing_count();
    for (const auto& top : metric.top_values()) tree.add_text(result.mutable_top_values(), top.value_json());
  }
}

// Reads the aggregation messages in the shape the store writes them: known fields, each
// with its own kind's wire type. Anything else (an unknown field, another wire type, a
// malformed key, varint or length, text that is not UTF-8, nesting beyond the budget, the
// `hits` of a metric, any field of the answer other than its aggregation results) makes it
// give up, and the full walk then reads the same bytes and gives the tree or the exact
// refusal. It therefore only has to be right about what it accepts: everything it takes
// the full walk takes too, into the same tree, because the nodes merge in the same way.
class ShapeReader {
 public:
  explicit ShapeReader(AggregationTree& tree) : tree_(tree) {}

  // Empty bytes are accepted and leave the tree empty. A false return may leave half-read nodes
  // behind, so the caller must discard the tree.
  bool answer(std::string_view bytes) {
    Cursor in(bytes);
    while (!in.at_end()) {
      Key key;
      std::string_view run;
      if (!in.key(key) || key.number != field::kAnswerAggregationResults || !in.length_delimited(key, run)) {
        return false;
      }
      // The answer has 100 levels, so its results get 99. A bucket, an entry and a child result
      // take one each (98, 97, 96), so every further level of aggregation costs three. After 33 of
      // them a result has 0 left: it may hold a name, but no bucket or metric.
      if (!result(tree_.add_result(tree_.mutable_top_level()), run, kDecodeNestingBudget - 1)) return false;
    }
    return true;
  }

 private:
  struct Key {
    std::uint32_t number = 0;
    std::uint32_t wire_type = 0;
  };

  class Cursor {
   public:
    explicit Cursor(std::string_view bytes)
        : at_(reinterpret_cast<const std::uint8_t*>(bytes.data())), end_(at_ + bytes.size()) {}

    bool at_end() const { return at_ == end_; }

    // The rule of the full walk: at most ten bytes, the tenth 0 or 1.
    bool varint(std::uint64_t& value) {
      // A first byte below 0x80 is the whole number. Otherwise nothing has been consumed yet and
      // the loop starts from the same byte.
      if (at_ != end_ && *at_ < 0x80) {
        value = *at_++;
        return true;
      }
      value = 0;
      for (int index = 0; index < 10; ++index) {
        if (at_ == end_) return false;
        const std::uint8_t byte = *at_++;
        // Nine bytes supply 63 bits, so the tenth has room for bit 63 alone. A larger value would
        // overflow 64 bits or announce an eleventh byte.
        if (index == 9 && byte > 1) return false;
        // Groups arrive lowest first: AC 02 gives 0x2C, then 2 << 7, which is 44 + 256 = 300.
        value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * index);
        if ((byte & 0x80) == 0) return true;
      }
      return false;
    }

    bool key(Key& key) {
      std::uint64_t value = 0;
      // Keys must fit in 32 bits, which leaves 29 for the field number. Number 0 passes here but
      // matches no field the readers know, so they refuse it.
      if (!varint(value) || value > UINT32_MAX) return false;
      key.number = static_cast<std::uint32_t>(value >> 3);
      key.wire_type = static_cast<std::uint32_t>(value & 7);
      return true;
    }

    bool length_delimited(const Key& key, std::string_view& run) {
      std::uint64_t length = 0;
      // The length is compared with the bytes left before the pointer moves, so a huge length
      // cannot carry `at_` past the end.
      if (key.wire_type != 2 || !varint(length) || length > static_cast<std::uint64_t>(end_ - at_)) return false;
      run = std::string_view(reinterpret_cast<const char*>(at_), static_cast<std::size_t>(length));
      at_ += length;
      return true;
    }

    bool number(const Key& key, std::uint64_t& value) { return key.wire_type == 0 && varint(value); }

   private:
    const std::uint8_t* at_;
    const std::uint8_t* end_;
  };

  static bool utf8(std::string_view text) {
    // The narrowing to int cannot lose anything, because read_aggregation_tree refuses input above
    // INT_MAX bytes.
    return google::protobuf::internal::IsStructurallyValidUTF8(text.data(), static_cast<int>(text.size()));
  }

  // Each reader is handed the budget of the message it reads; a nested message needs
  // some left, as in the full walk.
  bool result(std::uint32_t index, std::string_view bytes, int budget) {
    Cursor in(bytes);
    while (!in.at_end()) {
      Key key;
      std::string_view run;
      // Every field known here is length-delimited, so the wire type can be checked before the
      // number is looked at.
      if (!in.key(key) || !in.length_delimited(key, run)) return false;
      switch (key.number) {
        case field::kResultName:
          if (!utf8(run)) return false;
          tree_.mutable_result(index).name = run;
          break;
        case field::kResultBucket:
          if (budget <= 0) return false;
          // Must come before the contents are read: it clears a metric read earlier and would
          // otherwise wipe the new entries.
          start_variant(tree_.mutable_result(index), Variant::bucket);
          if (!bucket(index, run, budget - 1)) return false;
          break;
        case field::kResultMetric:
          if (budget <= 0) return false;
          start_variant(tree_.mutable_result(index), Variant::metric);
          if (!metric(index, run, budget - 1)) return false;
          break;
        default: return false;
      }
    }
    return true;
  }

  bool bucket(std::uint32_t index, std::string_view bytes, int budget) {
    Cursor in(bytes);
    while (!in.at_end()) {
      Key key;
      std::string_view run;
      if (!in.key(key) || !in.length_delimited(key, run)) return false;
      if (key.number == field::kBucketEntries) {
        if (budget <= 0) return false;
        // The entry is added before its contents are read, so nested nodes are linked to an index
        // that already exists. Every step passes the index on, since the recursion may move the
        // pools.
        if (!entry(tree_.add_entry(tree_.mutable_result(index).mutable_entries()), run, budget - 1)) return false;
      } else if (key.number == field::kBucketNextPageToken) {
        tree_.mutable_result(index).set_next_page_token(run);
      } else {
        return false;
      }
    }
    return true;
  }

  bool entry(std::uint32_t index, std::string_view bytes, int budget) {
    Cursor in(bytes);
    while (!in.at_end()) {
      Key key;
      if (!in.key(key)) return false;
      if (key.number == field::kEntryDocumentCount) {
        // Reads straight into the node. A failed varint can leave a partial value there, which
        // does not matter because the whole tree is then dropped.
        if (!in.number(key, tree_.mutable_entry(index).document_count)) return false;
        continue;
      }
      std::string_view run;
      if (!in.length_delimited(key, run)) return false;
      switch (key.number) {
        // The name is not stored, but it is still checked: skipping the check would accept text
        // the full walk refuses.
        case field::kEntryName:
          if (!utf8(run)) return false;
          break;
        case field::kEntryKeyJson: tree_.add_text(tree_.mutable_entry(index).key_json, run); break;
        case field::kEntryChildren:
          if (budget <= 0) return false;
          if (!result(tree_.add_result(tree_.mutable_entry(index).children), run, budget - 1)) return false;
          break;
        case field::kEntryCompleted: {
          // Checked like the children, kept nowhere.
          if (budget <= 0) return false;
          // A run of its own keeps these nodes out of the tree: they take up places in the pools,
          // but no entry links to them.
          AggregationRun unread;
          if (!result(tree_.add_result(unread), run, budget - 1)) return false;
          break;
        }
        default: return false;
      }
    }
    return true;
  }

  bool metric(std::uint32_t index, std::string_view bytes, int budget) {
    Cursor in(bytes);
    while (!in.at_end()) {
      Key key;
      if (!in.key(key)) return false;
      if (key.number == field::kMetricContributingCount) {
        if (!in.number(key, tree_.mutable_result(index).contributing_count)) return false;
        continue;
      }
      std::string_view run;
      if (!in.length_delimited(key, run)) return false;
      if (key.number == field::kMetricValueJson) {
        tree_.mutable_result(index).set_value_json(run);
      } else if (key.number == field::kMetricTopValues) {
        if (budget <= 0) return false;
        const std::uint32_t text =
            tree_.add_text(tree_.mutable_result(index).mutable_top_values(), AggregationTree::kNoText);
        // No budget is passed on, because a value count holds no nested messages.
        if (!value_count(text, run)) return false;
      } else {
        return false;
      }
    }
    return true;
  }

  // Fills a text that is already in the metric's run. If value_json comes twice the last one
  // stays, and if it never comes the text remains kNoText.
  bool value_count(std::uint32_t text, std::string_view bytes) {
    Cursor in(bytes);
    while (!in.at_end()) {
      Key key;
      if (!in.key(key)) return false;
      if (key.number == field::kValueCountDocumentCount) {
        // Decoded only to check it and step over it; the tree does not keep the count of a top
        // value.
        std::uint64_t unread = 0;
        if (!in.number(key, unread)) return false;
        continue;
      }
      std::string_view run;
      if (key.number != field::kValueCountValueJson || !in.length_delimited(key, run)) return false;
      tree_.set_text(text, run);
    }
    return true;
  }

  AggregationTree& tree_;
};

// Counts the nodes either reader makes of an answer, with a walk that reads only keys and
// lengths: every result, entry, key and top value, `completed` results included (the usual
// shape's reader checks them in the pool too). Fields it does not know are skipped, so an
// answer the strict walk reads counts the same. The count only sizes the pools: on bytes
// it cannot follow (a malformed key or length, a group, nesting past the budget) it stops
// and the readers, which refuse those bytes or grow the pools, decide.
class NodeCounter {
 public:
  // Each counted node comes from a field of at least two bytes, a key and a length, so the total
  // is at most half the answer's size. That bounds the memory reserved for an answer with many
  // tiny messages.
  AggregationTree::NodeCounts counts;

  void answer(std::string_view bytes) {
    walk(bytes, kDecodeNestingBudget, [this](std::uint32_t number, std::string_view run, int budget) {
      if (number == field::kAnswerAggregationResults) result(run, budget);
    });
  }

 private:
  // Calls `nested(number, run, budget)` for every length-delimited field of the message in
  // `bytes`, with the budget its contents may still nest; false once the walk gave up.
  template <typename Nested>
  bool walk(std::string_view bytes, int budget, Nested&& nested) {
    // Clearing `ok_` also ends the loops of all enclosing walks, so counting stops at once and the
    // counts reached so far remain.
    if (!ok_ || budget <= 0) return ok_ = false;
    const auto* at = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto* end = at + bytes.size();
    while (ok_ && at != end) {
      std::uint64_t key = 0;
      if (!varint(at, end, key)) return ok_ = false;
      std::uint64_t length = 0;
      const std::uint64_t wire_type = key & 7;
      if (wire_type == 0) {
        // The number is read only to find where the next field starts.
        if (!varint(at, end, length)) return ok_ = false;
        continue;
      }
      if (wire_type == 1 || wire_type == 5) {
        // Fixed-width fields carry no length: wire type 1 is always 8 bytes and wire type 5 always
        // 4.
        length = wire_type == 1 ? 8 : 4;
      } else if (wire_type != 2 || !varint(at, end, length)) {
        return ok_ = false;
      }
      if (static_cast<std::uint64_t>(end - at) < length) return ok_ = false;
      const std::string_view run(reinterpret_cast<const char*>(at), static_cast<std::size_t>(length));
      at += length;
      // Fixed-width runs are stepped over without a call, so a known field number with such a wire
      // type is not counted.
      if (wire_type == 2) nested(static_cast<std::uint32_t>(key >> 3), run, budget - 1);
    }
    return ok_;
  }

  static bool varint(const std::uint8_t*& at, const std::uint8_t* end, std::uint64_t& value) {
    if (at != end && *at < 0x80) {  // keys and short lengths: the common case
      value = *at++;
      return true;
    }
    value = 0;
    // The shift goes from 0 to 63 in steps of 7, so at most ten bytes are read. Excess bits in the
    // tenth are dropped rather than refused, since judging the bytes is left to the readers.
    for (int shift = 0; shift < 64 && at != end; shift += 7) {
      const std::uint8_t byte = *at++;
      value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }

  void result(std::string_view bytes, int budget) {
    // Counted before the walk, so a result whose contents cannot be followed still gets its place.
    ++counts.results;
    walk(bytes, budget, [this](std::uint32_t number, std::string_view run, int inner) {
      if (number == field::kResultBucket) bucket(run, inner);
      if (number == field::kResultMetric) metric(run, inner);
    });
  }

  void bucket(std::string_view bytes, int budget) {
    walk(bytes, budget, [this](std::uint32_t number, std::string_view run, int inner) {
      if (number == field::kBucketEntries) entry(run, inner);
    });
  }

  void entry(std::string_view bytes, int budget) {
    ++counts.entries;
    walk(bytes, budget, [this](std::uint32_t number, std::string_view run, int inner) {
      if (number == field::kEntryKeyJson) ++counts.texts;
      // Unlike TreeSink, this includes `completed`, so after a fallback to the full walk the pools
      // may be larger than needed.
      if (number == field::kEntryChildren || number == field::kEntryCompleted) result(run, inner);
    });
  }

  void metric(std::string_view bytes, int budget) {
    walk(bytes, budget, [this](std::uint32_t number, std::string_view, int) {
      // The node is made whether or not the value count holds a value, so its contents need no
      // walk.
      if (number == field::kMetricTopValues) ++counts.texts;
    });
  }

  bool ok_ = true;
};

}  // namespace

// Returns the tree, or the decoder's description of why the bytes were refused. The tree points
// into `bytes`, so the caller must keep them alive and unchanged while using it.
std::expected<AggregationTree, std::string> read_aggregation_tree(std::string_view bytes) {
  AggregationTree tree;
  // Checked first, because the UTF-8 check takes its length as an int.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(std::string("Sorvik message decode failed: message too large"));
  }
  NodeCounter counter;
  counter.answer(bytes);
  tree.reserve(counter.counts);
  if (ShapeReader(tree).answer(bytes)) return tree;

  // The quick reader may have stopped halfway. Without a fresh tree the walk would append to its
  // leftovers and results would appear twice; the new pools then need reserving again.
  tree = AggregationTree{};
  tree.reserve(counter.counts);
  TreeSink sink(tree);
  if (auto failure = detail::walk_wire_message(*sorvik::v1::QueryRecordsResponse::descriptor(), bytes,
                                               kDecodeNestingBudget, &sink)) {
    return std::unexpected(std::move(*failure));
  }
  return tree;
}

// Gives the tree of a message that has already been parsed, so there is no refusal to report. The
// tree's names and texts point into `answer`, which must outlive it and stay unmodified.
AggregationTree aggregation_tree_of(const sorvik::v1::QueryRecordsResponse& answer) {
  AggregationTree tree;
  for (const auto& result : answer.aggregation_results()) copy_result(tree, tree.mutable_top_level(), result);
  return tree;
}

}  // namespace store_client
