#pragma once

#include <cstdint>
#include <vector>

#include "arrow/column_plan.hpp"
#include "backend/frame.hpp"
#include <backend/arrow/arrow_format_generated.h>

namespace platform::backend::detail {

// Where each column's buffers sit in the record batch body: one FieldNode per column and
// its buffers in order (validity, [offsets,] values), each at an 8-aligned offset from
// the body's start with its unpadded length. A column without nulls keeps its validity
// entry with length 0, as Arrow's own writers do.
struct BodyLayout {
  std::vector<arrow::fb::FieldNode> nodes;
  std::vector<arrow::fb::Buffer> buffers;
  std::int64_t body_length = 0;  // including the padding after the last buffer
};

BodyLayout lay_out_body(const std::vector<ColumnPlan>& plans);

// Writes the body of `layout` (body_length bytes, padding zeroed) at `out`.
void write_body(char* out, const Frame& frame, const std::vector<ColumnPlan>& plans, const BodyLayout& layout);

}  // namespace platform::backend::detail
