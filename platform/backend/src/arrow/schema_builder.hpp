#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/column_plan.hpp"
#include "backend/frame.hpp"
#include <backend/arrow/arrow_format_generated.h>

namespace platform::backend::detail {

// Everything of the schema that is computed once per frame and written twice: into the
// schema message and into the footer (the host's reader takes the footer's copy).
struct SchemaParts {
  std::string_view name;
  std::string_view ref_id;
  std::optional<std::string> meta_json;                 // the "meta" key, when the frame has metadata
  std::vector<std::optional<std::string>> labels_json;  // per field, when it has labels
};

// Builds the Arrow Schema table into `builder` (children first, as flatbuffers needs).
flatbuffers::Offset<arrow::fb::Schema> build_schema(flatbuffers::FlatBufferBuilder& builder, const Frame& frame,
                                                    const std::vector<ColumnPlan>& plans, const SchemaParts& parts);

}  // namespace platform::backend::detail
