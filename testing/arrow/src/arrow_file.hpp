#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "testing/arrow/decoded_frame.hpp"
#include <backend/arrow/arrow_format_generated.h>

namespace testing::arrow::detail {

namespace fb = ::platform::backend::arrow::fb;

// One record batch of the file after its checks: the message table and its body.
struct BatchView {
  const fb::RecordBatch* batch = nullptr;
  std::string_view body;
};

// A file that passed every structural check. The views point into `storage`, an 8-aligned
// copy of the bytes (flatbuffers reads scalars in place).
struct CheckedFile {
  std::vector<std::uint64_t> storage;
  const fb::Footer* footer = nullptr;
  std::vector<ArrowType> types;  // per field of the footer's schema
  std::vector<BatchView> batches;
};

std::expected<CheckedFile, std::string> check_file(std::string_view file);

// The column type of a schema field, or an error for a type the host cannot read.
std::expected<ArrowType, std::string> field_type(const fb::Field& field);

// The buffers a column of this type has in each batch.
int buffer_count(const ArrowType& type);

}  // namespace testing::arrow::detail
