// The aggregation tree read from a records-query answer's bytes: the same tree the decoded
// answer gives, and the same refusals the strict decoding gives, whichever reader took it.

#include "store_client/aggregation_tree.hpp"

#include <random>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sorvik/v1/sorvik.pb.h"
#include "store_client/wire_decode.hpp"
#include "wire_test_bytes.hpp"

namespace store_client {
namespace {

using namespace wire_test;
namespace v1 = sorvik::v1;

// Everything the tree holds, as text, nodes in order.
std::string render_run(const AggregationTree& tree, const AggregationTree::Run& results);

// Recurses with render_run, which is declared ahead for that reason: an entry prints its children
// run, whose results print their own entries. Because child text is nested inside its parent's
// parentheses, two trees with the same nodes under different parents give different strings.
std::string render_entry(const AggregationTree& tree, const AggregationTree::Entry& entry) {
  std::string text = fmt::format("(entry count={} keys=[", entry.document_count);
  tree.each_text(entry.key_json, [&](std::uint32_t at) {
    text += fmt::format("'{}' ", tree.text(at).text);
    return true;
  });
  return text + "] children=" + render_run(tree, entry.children) + ")";
}

std::string render_run(const AggregationTree& tree, const AggregationTree::Run& results) {
  std::string text = fmt::format("[{}:", results.size);
  tree.each_result(results, [&](std::uint32_t at) {
    const AggregationTree::Result& result = tree.result(at);
    text += fmt::format(" (result '{}'", result.name);
    // A result that is neither bucket nor metric prints only its name, as in (result 'late'), so
    // losing a variant shows up in the comparison.
    if (result.variant == AggregationTree::Variant::bucket) {
      text += fmt::format(" bucket token='{}'", result.next_page_token());
      tree.each_entry(result.entries(), [&](std::uint32_t entry) {
        text += " " + render_entry(tree, tree.entry(entry));
        return true;
      });
    } else if (result.variant == AggregationTree::Variant::metric) {
      // A missing value prints as none without quotes, while a present but empty one prints as '',
      // so the two stay distinct in the text.
      text += fmt::format(" metric value={} contributing={} top=",
                          result.has_value_json ? "'" + std::string(result.value_json()) + "'" : std::string("none"),
                          result.contributing_count);
      tree.each_text(result.top_values(), [&](std::uint32_t top) {
        text += fmt::format("'{}' ", tree.text(top).text);
        return true;
      });
    }
    text += ")";
    return true;
  });
  return text + "]";
}

// The outcome of reading `bytes` both ways: the rendered tree or the refusal's text.
std::string from_bytes(const std::string& bytes) {
  auto tree = read_aggregation_tree(bytes);
  // The prefix matches the one in from_generated_parse, so comparing the two strings compares the
  // refusal texts as well as the trees.
  return tree ? render_run(*tree, tree->top_level()) : "refused: " + tree.error();
}

// The reference side of each comparison: the bytes are decoded into the generated message first
// and the tree is built from that message.
std::string from_generated_parse(const std::string& bytes) {
  v1::QueryRecordsResponse answer;
  if (auto decoded = decode_wire_message(bytes, answer); !decoded) return "refused: " + decoded.error();
  const AggregationTree tree = aggregation_tree_of(answer);
  return render_run(tree, tree.top_level());
}

// Two top-level results: a plain metric, and a bucket whose entries hold both a nested bucket and
// a metric. For s = 1 the entry has the keys "s1" and 7 and a document count of 4.
v1::QueryRecordsResponse rich_answer() {
  v1::QueryRecordsResponse answer;
  auto* matched = answer.add_aggregation_results();
  matched->set_name("matched");
  matched->mutable_metric()->set_value_json("3");
  auto* series = answer.add_aggregation_results();
  series->set_name("series");
  series->mutable_bucket()->set_next_page_token("next");
  for (int s = 0; s < 2; ++s) {
    auto* entry = series->mutable_bucket()->add_entries();
    entry->set_name("e");
    entry->add_key_json(fmt::format("\"s{}\"", s));
    entry->add_key_json("7");
    entry->set_document_count(3 + s);
    auto* time = entry->add_children();
    time->set_name("time");
    auto* bucket = time->mutable_bucket()->add_entries();
    bucket->add_key_json("1000");
    bucket->set_document_count(1);
    auto* value = bucket->add_children();
    value->set_name("double");
    value->mutable_metric()->set_value_json("1.5");
    value->mutable_metric()->set_contributing_count(1);
    auto* top = entry->add_children();
    top->set_name("host_name");
    // No value_json or contributing count is set on this metric, only a top value, so it must
    // render as value=none contributing=0.
    auto* count = top->mutable_metric()->add_top_values();
    count->set_value_json("\"h\"");
    count->set_document_count(3);
    // The rendering does not print `completed`, but its bytes are in the message and both readers
    // have to get past them.
    entry->add_completed()->set_name("done");
  }
  return answer;
}

TEST(AggregationTreeTest, BytesAndDecodedAnswerGiveTheSameTree) {
  const std::string wire = rich_answer().SerializeAsString();
  const std::string tree = from_bytes(wire);
  EXPECT_EQ(tree, from_generated_parse(wire));
  // Equality alone would also hold for two equally wrong trees, so one deeply nested result is
  // pinned literally. The space before the closing parenthesis follows each top value.
  EXPECT_NE(tree.find("(result 'host_name' metric value=none contributing=0 top='\"h\"' )"), std::string::npos) << tree;

  // Shapes only the full walk reads: unknown fields, hits inside a metric, other answer
  // fields, and every merge of repeated occurrences.
  v1::QueryRecordsResponse with_hits = rich_answer();
  with_hits.mutable_aggregation_results(0)->mutable_metric()->add_hits()->set_object_version(4);
  with_hits.add_hits()->set_object_version(9);
  // Concatenated protobuf messages merge. Repeated fields append, so wire + wire has four
  // top-level results. In the fifth case the bucket discards value 1 and count 4, leaving a metric
  // with no value and contributing 5. In the last case the three metric occurrences merge into
  // value 1, contributing 5 and the top values "a" and "b".
  const std::string cases[] = {
      wire + lfield(5, lfield(1, "late") + vfield(40, 1)),
      wire + vfield(77, 5),
      with_hits.SerializeAsString(),
      wire + wire,
      // the matched result again: a bucket replaces its metric, then a metric starts afresh
      lfield(5, lfield(1, "m") + lfield(3, lfield(1, "1") + vfield(2, 4)) + lfield(2, lfield(2, "t")) +
                    lfield(3, vfield(2, 5))),
      lfield(5, lfield(3, lfield(1, "1")) + lfield(3, vfield(2, 5) + lfield(5, lfield(1, "\"a\""))) +
                    lfield(3, lfield(5, lfield(1, "\"b\"")))),
  };
  for (const std::string& bytes : cases) {
    const std::string read = from_bytes(bytes);
    EXPECT_EQ(read, from_generated_parse(bytes));
    // Two identical refusals would satisfy the comparison above, so this makes sure the bytes were
    // really read.
    EXPECT_EQ(read.find("refused"), std::string::npos) << read;
  }
}

// The pools are sized from what the answer holds, once: no room beyond its nodes, on the
// usual shape as on the shapes only the strict walk reads.
TEST(AggregationTreeTest, PoolsHoldNoRoomBeyondTheAnswersNodes) {
  v1::QueryRecordsResponse without_completed = rich_answer();
  // Index 1 is the bucket result, added second in rich_answer. Its direct entries are the ones
  // given `completed`.
  for (auto& entry : *without_completed.mutable_aggregation_results(1)->mutable_bucket()->mutable_entries()) {
    entry.clear_completed();
  }
  v1::QueryRecordsResponse with_hits = without_completed;
  with_hits.mutable_aggregation_results(0)->mutable_metric()->add_hits()->set_object_version(4);
  with_hits.add_hits()->set_object_version(9);
  const std::string plain = without_completed.SerializeAsString();
  // The third case appends unknown fields in three wire types: a varint, eight bytes of fixed64
  // and four bytes of fixed32. Each must be skipped by its own length.
  const std::string cases[] = {
      rich_answer().SerializeAsString(),  // the usual shape, which also checks `completed` in the pools
      plain,
      plain + vfield(77, 5) + key(78, 1) + std::string(8, '\x01') + key(79, 5) + std::string(4, '\x02'),
      with_hits.SerializeAsString(),
      plain + plain,
  };
  for (const std::string& bytes : cases) {
    auto tree = read_aggregation_tree(bytes);
    ASSERT_TRUE(tree) << tree.error();
    // An empty tree would pass the capacity check as 0 == 0, so nodes are required first.
    EXPECT_GT(tree->node_count(), 0u);
    EXPECT_EQ(tree->node_capacity(), tree->node_count()) << render_run(*tree, tree->top_level());
  }
}

TEST(AggregationTreeTest, RefusesExactlyWhatTheStrictDecodingRefuses) {
  const std::string wire = rich_answer().SerializeAsString();
  // Not every cut is an error: a prefix that ends right after the first result is a complete
  // message with one result. The test therefore compares outcomes instead of expecting a refusal.
  for (std::size_t length = 0; length < wire.size(); ++length) {
    EXPECT_EQ(from_bytes(wire.substr(0, length)), from_generated_parse(wire.substr(0, length))) << length;
  }
  // The fixed seed gives the same sequence on each run, so a failing round number can be
  // reproduced.
  std::mt19937 random(23);
  for (int round = 0; round < 3000; ++round) {
    std::string mangled = wire;
    for (int flips = 0; flips < 1 + round % 3; ++flips) {
      // The right side of an assignment is evaluated first, so the first draw is the new byte and
      // the second its position. A write may leave the byte as it was, which the comparison
      // tolerates.
      mangled[random() % mangled.size()] = static_cast<char>(random() & 0xFF);
    }
    EXPECT_EQ(from_bytes(mangled), from_generated_parse(mangled)) << round;
  }
  // Wrong wire types of the fields the reader keeps, and nesting past the budget.
  for (const std::string& bytes : {lfield(5, vfield(1, 3)), lfield(5, lfield(2, lfield(1, lfield(3, "x")))),
                                   lfield(5, lfield(3, key(2, 2) + varint(1) + "x"))}) {
    const std::string read = from_bytes(bytes);
    EXPECT_EQ(read, from_generated_parse(bytes));
    // Pins that these inputs are refused, since agreement alone would also allow both readers to
    // accept them.
    EXPECT_TRUE(read.starts_with("refused: Sorvik message decode failed: ")) << read;
  }
  std::string nested;
  // Each round wraps the bytes in a bucket, an entry and a child result, so 40 rounds make 120
  // message levels, and field 5 adds one more. That is beyond protobuf's default limit of 100.
  for (int level = 0; level < 40; ++level) nested = lfield(2, lfield(1, lfield(4, nested)));
  EXPECT_EQ(from_bytes(lfield(5, nested)), from_generated_parse(lfield(5, nested)));
  EXPECT_TRUE(from_bytes(lfield(5, nested)).ends_with("recursion limit exceeded"));
}

}  // namespace
}  // namespace store_client
