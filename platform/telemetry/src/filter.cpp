#include "telemetry/filter.hpp"

namespace platform::telemetry {
namespace {

// Forwards to the inner layer only what the predicate accepts. Later notifications of
// a span are decided by that span's own metadata, which never changes, so they reach
// the inner layer exactly when its opening did.
class FilteredLayer final : public Layer {
 public:
  FilteredLayer(std::unique_ptr<Layer> inner, TargetPredicate accepts)
      : inner_(std::move(inner)), accepts_(std::move(accepts)) {}

  bool enabled(std::string_view target, Level level) const override {
    return accepts(target, level) && inner_->enabled(target, level);
  }

  void on_new_span(const SpanOpened& span, const Context& context) override {
    if (accepts(span.metadata.target, span.metadata.level)) inner_->on_new_span(span, context);
  }

  void on_record(const SpanRecorded& record, const Context& context) override {
    if (span_accepted(record.id, context)) inner_->on_record(record, context);
  }

  void on_event(const EventRecord& event, const Context& context) override {
    if (accepts(event.target, event.level)) inner_->on_event(event, context);
  }

  void on_close(SpanId id, const Context& context) override {
    if (span_accepted(id, context)) inner_->on_close(id, context);
  }

 private:
  bool accepts(std::string_view target, Level level) const { return !accepts_ || accepts_(target, level); }

  bool span_accepted(SpanId id, const Context& context) const {
    auto metadata = context.span_metadata(id);
    return metadata && accepts(metadata->target, metadata->level);
  }

  std::unique_ptr<Layer> inner_;
  TargetPredicate accepts_;
};

}  // namespace

TargetPredicate target_equals(std::string target) {
  return [target = std::move(target)](std::string_view candidate, Level) { return candidate == target; };
}

std::unique_ptr<Layer> with_filter(std::unique_ptr<Layer> layer, TargetPredicate accepts) {
  return std::make_unique<FilteredLayer>(std::move(layer), std::move(accepts));
}

}  // namespace platform::telemetry
