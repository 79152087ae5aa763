#include "backend/arrow_ipc.hpp"

#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>
#include <sys/mman.h>

#include "arrow/body_writer.hpp"
#include "arrow/column_plan.hpp"
#include "arrow/schema_builder.hpp"

namespace platform::backend {
namespace {

namespace fb = arrow::fb;
using detail::pad8;

constexpr char kMagic[6] = {'A', 'R', 'R', 'O', 'W', '1'};
constexpr std::uint32_t kContinuation = 0xFFFFFFFF;

// Appends raw bytes at a moving position of the output.
class Cursor {
 public:
  explicit Cursor(char* start) : position_(start) {}
  void bytes(const void* data, std::size_t size) {
    std::memcpy(position_, data, size);
    position_ += size;
  }
  template <class T>
  void scalar(T value) {
    bytes(&value, sizeof value);
  }  // little-endian host
  void zeros(std::size_t size) {
    std::memset(position_, 0, size);
    position_ += size;
  }
  char* position() const { return position_; }

  // An encapsulated message: continuation marker, int32 length of flatbuffer plus
  // padding, the flatbuffer, zero padding up to 8.
  void message(const flatbuffers::FlatBufferBuilder& builder) {
    const auto size = static_cast<std::int64_t>(builder.GetSize());
    const std::int64_t padded = pad8(8 + size) - 8;
    scalar(kContinuation);
    scalar(static_cast<std::int32_t>(padded));
    bytes(builder.GetBufferPointer(), static_cast<std::size_t>(size));
    zeros(static_cast<std::size_t>(padded - size));
  }

 private:
  char* position_;
};

// The byte size of an encapsulated message: 8 prefix bytes plus the padded flatbuffer.
std::int64_t message_size(const flatbuffers::FlatBufferBuilder& builder) {
  return pad8(8 + static_cast<std::int64_t>(builder.GetSize()));
}

std::expected<detail::SchemaParts, std::string> schema_parts(const Frame& frame, std::string_view ref_id) {
  detail::SchemaParts parts;
  parts.name = frame.name;
  parts.ref_id = ref_id;
  if (frame.meta) {
    auto meta = frame_meta_json(*frame.meta);
    if (!meta) return std::unexpected(std::move(meta.error()));
    parts.meta_json = std::move(*meta);
  }
  parts.labels_json.reserve(frame.fields.size());
  for (const Field& field : frame.fields) {
    if (field.labels.empty()) {
      parts.labels_json.emplace_back();
      continue;
    }
    try {
      parts.labels_json.emplace_back(nlohmann::json(field.labels).dump());
    } catch (const nlohmann::json::exception& error) {
      return std::unexpected("labels of field \"" + field.name + "\" cannot be written as JSON: " + error.what());
    }
  }
  return parts;
}

// A large output buffer is fresh memory from the kernel each time, and faulting it in one
// 4 KiB page at a time cost the writer several times what writing the bytes does. Asking
// for huge pages on the buffer's aligned interior (before anything touches it) turns 512
// faults into one; where the kernel does not offer them the advice is simply not taken.
void ask_for_huge_pages(char* start, std::size_t size) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  if (size < 4 * kHugePage) return;
  const auto first = (reinterpret_cast<std::uintptr_t>(start) + kHugePage - 1) & ~(kHugePage - 1);
  const auto last = (reinterpret_cast<std::uintptr_t>(start) + size) & ~(kHugePage - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace

std::expected<std::string, std::string> encode_arrow_ipc(const Frame& frame, std::string_view ref_id) {
  std::string file;
  if (auto written = encode_arrow_ipc_into(frame, ref_id, file); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return file;
}

std::expected<void, std::string> encode_arrow_ipc_into(const Frame& frame, std::string_view ref_id, std::string& file) {
  file.clear();
  if (auto lengths = check_field_lengths(frame); !lengths) return std::unexpected(std::move(lengths.error()));

  std::vector<detail::ColumnPlan> plans;
  plans.reserve(frame.fields.size());
  for (const Field& field : frame.fields) {
    auto plan = detail::plan_column(field);
    if (!plan) return std::unexpected(std::move(plan.error()));
    plans.push_back(*plan);
  }
  auto parts = schema_parts(frame, ref_id);
  if (!parts) return std::unexpected(std::move(parts.error()));

  flatbuffers::FlatBufferBuilder schema_builder(1024);
  {
    const auto schema = detail::build_schema(schema_builder, frame, plans, *parts);
    schema_builder.Finish(
        fb::CreateMessage(schema_builder, fb::MetadataVersion::V5, fb::MessageHeader::Schema, schema.Union(), 0));
  }

  // The host's SDK writes all rows as one batch, and no batch at all for zero rows.
  const std::int64_t rows = static_cast<std::int64_t>(frame.row_count());
  const bool has_batch = rows > 0;
  detail::BodyLayout layout;
  flatbuffers::FlatBufferBuilder batch_builder(has_batch ? 1024 : 1);
  if (has_batch) {
    layout = detail::lay_out_body(plans);
    const auto nodes = batch_builder.CreateVectorOfStructs(layout.nodes);
    const auto buffers = batch_builder.CreateVectorOfStructs(layout.buffers);
    const auto batch = fb::CreateRecordBatch(batch_builder, rows, nodes, buffers);
    batch_builder.Finish(fb::CreateMessage(batch_builder, fb::MetadataVersion::V5, fb::MessageHeader::RecordBatch,
                                           batch.Union(), layout.body_length));
  }

  const std::int64_t batch_offset = 8 + message_size(schema_builder);
  const std::int64_t batch_metadata_length = has_batch ? message_size(batch_builder) : 0;
  const std::int64_t eos_offset = batch_offset + (has_batch ? batch_metadata_length + layout.body_length : 0);
  const std::int64_t footer_offset = eos_offset + 8;

  flatbuffers::FlatBufferBuilder footer_builder(1024);
  {
    // The host's reader takes the schema from here, so it is built again, identically.
    const auto schema = detail::build_schema(footer_builder, frame, plans, *parts);
    std::vector<fb::Block> blocks;
    if (has_batch)
      blocks.emplace_back(batch_offset, static_cast<std::int32_t>(batch_metadata_length), layout.body_length);
    const auto dictionaries = footer_builder.CreateVectorOfStructs(std::vector<fb::Block>{});
    const auto batches = footer_builder.CreateVectorOfStructs(blocks);
    footer_builder.Finish(fb::CreateFooter(footer_builder, fb::MetadataVersion::V5, schema, dictionaries, batches));
  }
  const auto footer_size = static_cast<std::int64_t>(footer_builder.GetSize());
  const auto total = static_cast<std::size_t>(footer_offset + footer_size + 4 + sizeof kMagic);

  // At most one allocation, of the exact size; every byte is written once, padding included.
  const bool fresh = file.capacity() < total;
  file.resize_and_overwrite(total, [&](char* start, std::size_t size) {
    if (fresh) ask_for_huge_pages(start, size);
    Cursor out(start);
    out.bytes(kMagic, sizeof kMagic);
    out.zeros(2);
    out.message(schema_builder);
    if (has_batch) {
      out.message(batch_builder);
      detail::write_body(out.position(), frame, plans, layout);
      out = Cursor(out.position() + layout.body_length);
    }
    out.scalar(kContinuation);
    out.scalar(std::int32_t{0});
    out.bytes(footer_builder.GetBufferPointer(), static_cast<std::size_t>(footer_size));
    out.scalar(static_cast<std::int32_t>(footer_size));
    out.bytes(kMagic, sizeof kMagic);
    return size;
  });
  return {};
}

}  // namespace platform::backend
