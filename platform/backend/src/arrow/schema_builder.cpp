/*
 * Builds a frame's Arrow schema inside a caller's flatbuffer: a field table per column, then the
 * metadata of the frame itself. Column i is described by frame.fields[i], plans[i] and
 * parts.labels_json[i] together, so the three lists must have the same length and order. The
 * returned offset is meaningful only in the builder it came from, and finishing the buffer is left
 * to the caller.
 */
#include "arrow/schema_builder.hpp"

namespace platform::backend::detail {
namespace {

namespace fb = arrow::fb;

// Both strings are complete before the table is started, because flatbuffers does not allow one
// object to be built inside another. The sizes are passed explicitly since a string_view need not
// end in a zero byte.
flatbuffers::Offset<fb::KeyValue> key_value(flatbuffers::FlatBufferBuilder& builder, std::string_view key,
                                            std::string_view value) {
  const auto key_offset = builder.CreateString(key.data(), key.size());
  const auto value_offset = builder.CreateString(value.data(), value.size());
  return fb::CreateKeyValue(builder, key_offset, value_offset);
}

// The Arrow type table of a column: the union tag and the (possibly empty) table, which
// must be present even when empty.
std::pair<fb::Type, flatbuffers::Offset<void>> arrow_type(flatbuffers::FlatBufferBuilder& builder, ColumnKind kind) {
  switch (kind) {
    case ColumnKind::time:
      // Nanoseconds and no time zone, as the host's SDK writes time.Time.
      return {fb::Type::Timestamp, fb::CreateTimestamp(builder, fb::TimeUnit::NANOSECOND).Union()};
    case ColumnKind::float64:
      return {fb::Type::FloatingPoint, fb::CreateFloatingPoint(builder, fb::Precision::DOUBLE).Union()};
    // The arguments are bit width and signedness: unsigned 64-bit here, signed 32-bit below.
    case ColumnKind::uint64: return {fb::Type::Int, fb::CreateInt(builder, 64, false).Union()};
    case ColumnKind::int32: return {fb::Type::Int, fb::CreateInt(builder, 32, true).Union()};
    case ColumnKind::utf8: return {fb::Type::Utf8, fb::CreateUtf8(builder).Union()};
  }
  // Reached only by a value that is none of the enumerators.
  return {fb::Type::NONE, 0};
}

}  // namespace

flatbuffers::Offset<fb::Schema> build_schema(flatbuffers::FlatBufferBuilder& builder, const Frame& frame,
                                             const std::vector<ColumnPlan>& plans, const SchemaParts& parts) {
  std::vector<flatbuffers::Offset<fb::Field>> fields;
  fields.reserve(frame.fields.size());
  for (std::size_t i = 0; i < frame.fields.size(); ++i) {
    const Field& field = frame.fields[i];
    const ColumnPlan& plan = plans[i];
    // Metadata keys in ascending order, as the host's SDK sorts them.
    std::vector<flatbuffers::Offset<fb::KeyValue>> metadata;
    // A field without labels has no "labels" key at all, while "tstype" is always written.
    if (parts.labels_json[i]) metadata.push_back(key_value(builder, "labels", *parts.labels_json[i]));
    metadata.push_back(key_value(builder, "tstype", plan.tstype()));
    const auto metadata_offset = builder.CreateVector(metadata);
    // Columns are flat, so the child list is empty, but it is still written as a vector.
    const auto children = builder.CreateVector(std::vector<flatbuffers::Offset<fb::Field>>{});
    const auto [type_tag, type_table] = arrow_type(builder, plan.kind);
    const auto name = builder.CreateString(field.name.data(), field.name.size());
    // The 0 is the dictionary argument: values are stored directly, not dictionary-encoded.
    fields.push_back(fb::CreateField(builder, name, plan.nullable, type_tag, type_table, 0, children, metadata_offset));
  }
  const auto fields_offset = builder.CreateVector(fields);

  // The same ascending key order holds for the frame: "meta", "name", "refId". Only "meta" is
  // optional; an empty name or ref id is still written.
  std::vector<flatbuffers::Offset<fb::KeyValue>> metadata;
  if (parts.meta_json) metadata.push_back(key_value(builder, "meta", *parts.meta_json));
  metadata.push_back(key_value(builder, "name", parts.name));
  metadata.push_back(key_value(builder, "refId", parts.ref_id));
  const auto metadata_offset = builder.CreateVector(metadata);
  return fb::CreateSchema(builder, fb::Endianness::Little, fields_offset, metadata_offset);
}

}  // namespace platform::backend::detail
