// The fast reader of aggregation answers fed the bytes of a QueryRecordsResponse directly,
// against the strict walk followed by the generated parse: both accept or both refuse, with
// the same text, and what the fast reader keeps equals the generated message node by node
// (every result's name, variant, value and counts, every entry's keys, count and children,
// in order). The walk alone gives the same verdict as both.

#include "fuzz_input.hpp"
#include "wire_mutator.hpp"
#include <store_client/aggregation_tree.hpp>
#include <store_client/wire_decode.hpp>

FUZZ_WIRE_MUTATOR()

namespace {

namespace v1 = sorvik::v1;
using store_client::AggregationTree;

// Declared ahead because check_result and check_results call each other: a bucket entry holds
// child results, and each child may again be a bucket.
void check_results(const AggregationTree& tree, const AggregationTree::Run& run,
                   const google::protobuf::RepeatedPtrField<v1::IndexAggregationResult>& expected);

void check_texts(const AggregationTree& tree, const AggregationTree::Run& run,
                 const google::protobuf::RepeatedPtrField<std::string>& expected) {
  // The size kept in the run is checked apart from the number of items the walk yields, so a run
  // that counts 3 but visits 2 fails at the last check of this function.
  FUZZ_CHECK(run.size == static_cast<std::uint32_t>(expected.size()));
  int index = 0;
  tree.each_text(run, [&](std::uint32_t at) {
    // Stops a walk that yields too many items before expected[index] would read past the end of
    // the repeated field.
    FUZZ_CHECK(index < expected.size());
    FUZZ_CHECK(tree.text(at).text == expected[index]);
    ++index;
    return true;
  });
  FUZZ_CHECK(index == expected.size());
}

// The generated message chooses the branch, and the tree's variant must match it before any
// accessor of that variant is used. The name is compared first, so it is checked even for a result
// that carries no value.
void check_result(const AggregationTree& tree, const AggregationTree::Result& result,
                  const v1::IndexAggregationResult& expected) {
  FUZZ_CHECK(result.name == expected.name());
  switch (expected.value_case()) {
    case v1::IndexAggregationResult::kBucket: {
      FUZZ_CHECK(result.variant == AggregationTree::Variant::bucket);
      const v1::IndexAggregationBucketResult& bucket = expected.bucket();
      FUZZ_CHECK(result.next_page_token() == bucket.next_page_token());
      FUZZ_CHECK(result.entries().size == static_cast<std::uint32_t>(bucket.entries_size()));
      int index = 0;
      tree.each_entry(result.entries(), [&](std::uint32_t at) {
        FUZZ_CHECK(index < bucket.entries_size());
        const AggregationTree::Entry& entry = tree.entry(at);
        const v1::IndexAggregationEntry& wanted = bucket.entries(index);
        check_texts(tree, entry.key_json, wanted.key_json());
        FUZZ_CHECK(entry.document_count == wanted.document_count());
        // Recurses into the children of this entry, so the whole tree is compared depth first, and
        // a difference at any level fails at the node where it lies.
        check_results(tree, entry.children, wanted.children());
        ++index;
        return true;
      });
      FUZZ_CHECK(index == bucket.entries_size());
      return;
    }
    case v1::IndexAggregationResult::kMetric: {
      FUZZ_CHECK(result.variant == AggregationTree::Variant::metric);
      const v1::IndexAggregationMetricResult& metric = expected.metric();
      // Presence is compared as well as content because the generated getter returns an empty text
      // both for an absent field and for one present but empty; the text comparison below cannot
      // tell the two apart.
      FUZZ_CHECK(result.has_value_json == metric.has_value_json());
      FUZZ_CHECK(result.value_json() == metric.value_json());
      FUZZ_CHECK(result.contributing_count == metric.contributing_count());
      FUZZ_CHECK(result.top_values().size == static_cast<std::uint32_t>(metric.top_values_size()));
      int index = 0;
      tree.each_text(result.top_values(), [&](std::uint32_t at) {
        FUZZ_CHECK(index < metric.top_values_size());
        // A top value is a message in the generated answer but a plain text in the tree, so its
        // value_json is what gets compared.
        FUZZ_CHECK(tree.text(at).text == metric.top_values(index).value_json());
        ++index;
        return true;
      });
      FUZZ_CHECK(index == metric.top_values_size());
      return;
    }
    // Taken when neither a bucket nor a metric is set, which the tree must show as none.
    default: FUZZ_CHECK(result.variant == AggregationTree::Variant::none); return;
  }
}

void check_results(const AggregationTree& tree, const AggregationTree::Run& run,
                   const google::protobuf::RepeatedPtrField<v1::IndexAggregationResult>& expected) {
  FUZZ_CHECK(run.size == static_cast<std::uint32_t>(expected.size()));
  int index = 0;
  tree.each_result(run, [&](std::uint32_t at) {
    FUZZ_CHECK(index < expected.size());
    check_result(tree, tree.result(at), expected[index]);
    ++index;
    return true;
  });
  FUZZ_CHECK(index == expected.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::bytes_of(data, size);
  auto fast = store_client::read_aggregation_tree(bytes);
  v1::QueryRecordsResponse answer;
  auto strict = store_client::decode_wire_message(bytes, answer);
  auto walked = store_client::validate_wire_message(*v1::QueryRecordsResponse::descriptor(), bytes);
  // Two comparisons with the strict verdict cover all three readers: if fast and walk each agree
  // with it, they also agree with each other. The message built below names each verdict, so the
  // reader that stands alone can be seen at once.
  if (fast.has_value() != strict.has_value() || walked.has_value() != strict.has_value()) {
    const std::string what = "verdicts differ: fast " +
                             std::string(fast ? "accepts" : "refuses (" + fast.error() + ")") + ", walk " +
                             (walked ? "accepts" : "refuses (" + walked.error() + ")") + ", decode " +
                             (strict ? "accepts" : "refuses (" + strict.error() + ")");
    fuzz::invariant_failed(what.c_str());
  }
  // The verdicts are equal from here on, so a strict refusal means that fast and walked hold
  // errors too, and past this block fast and answer both hold a result.
  if (!strict) {
    FUZZ_CHECK(fast.error() == strict.error());
    FUZZ_CHECK(walked.error() == strict.error());
    return 0;
  }
  check_results(*fast, fast->top_level(), answer.aggregation_results());
  // The tree of the decoded message holds the same.
  const AggregationTree of_message = store_client::aggregation_tree_of(answer);
  // Both trees are held to the same decoded answer, so the one built from bytes and the one built
  // from the message are also shown to agree with each other.
  check_results(of_message, of_message.top_level(), answer.aggregation_results());
  return 0;
}
