/*
 * Turns each layer notification into a RecordedItem appended to one mutex-guarded list, so items
 * from all threads sit in the order they took the lock. Readers get copies, which later
 * notifications or clear() do not change. The test subscriber builds a layer of this kind, hands
 * it over to a Subscriber and keeps a plain pointer for reading it back.
 */
#include "testing_telemetry/test_subscriber.hpp"

namespace platform::telemetry {

void TestLayer::on_new_span(const SpanOpened& span, const Context&) {
  RecordedItem item;
  item.kind = RecordedItem::Kind::span_opened;
  item.span = span.metadata.id;
  item.parent = span.metadata.parent;
  item.name = span.metadata.name;
  item.target = span.metadata.target;
  item.level = span.metadata.level;
  item.fields = span.fields;
  std::lock_guard lock(mutex_);
  items_.push_back(std::move(item));
}

// Holds just the values of this call; name, target and level keep their defaults, so match the
// span id with its opening item to find them.
void TestLayer::on_record(const SpanRecorded& record, const Context&) {
  RecordedItem item;
  item.kind = RecordedItem::Kind::span_recorded;
  item.span = record.id;
  item.fields = record.values;
  std::lock_guard lock(mutex_);
  items_.push_back(std::move(item));
}

void TestLayer::on_event(const EventRecord& event, const Context&) {
  RecordedItem item;
  item.kind = RecordedItem::Kind::event;
  item.parent = event.parent;
  item.target = std::string(event.target);
  item.level = event.level;
  // The text is copied into the item, so it outlives the notification. An event without a message
  // leaves the optional empty, distinct from an empty message.
  if (event.message) item.message = std::string(*event.message);
  item.fields = event.fields;
  std::lock_guard lock(mutex_);
  items_.push_back(std::move(item));
}

void TestLayer::on_close(SpanId id, const Context&) {
  RecordedItem item;
  item.kind = RecordedItem::Kind::span_closed;
  item.span = id;
  std::lock_guard lock(mutex_);
  items_.push_back(std::move(item));
}

std::vector<RecordedItem> TestLayer::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

std::vector<RecordedItem> TestLayer::items_of(RecordedItem::Kind kind) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedItem> out;
  for (const auto& item : items_) {
    if (item.kind == kind) out.push_back(item);
  }
  return out;
}

std::vector<RecordedItem> TestLayer::events() const { return items_of(RecordedItem::Kind::event); }

std::vector<RecordedItem> TestLayer::spans() const { return items_of(RecordedItem::Kind::span_opened); }

void TestLayer::clear() {
  std::lock_guard lock(mutex_);
  items_.clear();
}

namespace {

std::shared_ptr<Subscriber> make_test_subscriber(TestLayer*& layer, TargetPredicate filter) {
  auto owned = std::make_unique<TestLayer>();
  // The pointer must be taken before ownership moves on, as owned is null afterwards. With a
  // filter, the layer sits behind the wrapper and records only what that passes on.
  layer = owned.get();
  std::vector<std::unique_ptr<Layer>> layers;
  if (filter) {
    layers.push_back(with_filter(std::move(owned), std::move(filter)));
  } else {
    layers.push_back(std::move(owned));
  }
  return std::make_shared<Subscriber>(std::move(layers));
}

}  // namespace

// Relies on the declaration order of the members: layer_ is set to null first, then filled through
// the reference while subscriber_ is built, and scope_ comes last. Declaring layer_ after
// subscriber_ would overwrite the pointer with null. Destruction runs in reverse, so the scope
// ends before this object's hold on the subscriber is released.
TestSubscriber::TestSubscriber(TargetPredicate filter)
    : layer_(nullptr), subscriber_(make_test_subscriber(layer_, std::move(filter))), scope_(subscriber_) {}

}  // namespace platform::telemetry
