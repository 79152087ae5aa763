/*
 * Writes frame metadata as JSON: to_json builds the object, using the to_string functions for enum
 * values, and frame_meta_json turns it into text or an error. The spellings are part of the
 * output, so changing one changes what readers of the JSON see.
 */
#include "backend/frame_meta.hpp"

namespace platform::backend {

std::string_view to_string(NoticeSeverity severity) noexcept {
  switch (severity) {
    case NoticeSeverity::info: return "info";
    case NoticeSeverity::warning: return "warning";
    case NoticeSeverity::error: return "error";
  }
  return "info";
}

std::string_view to_string(VisualisationType type) noexcept {
  switch (type) {
    case VisualisationType::graph: return "graph";
    case VisualisationType::table: return "table";
    case VisualisationType::logs: return "logs";
    case VisualisationType::trace: return "trace";
    case VisualisationType::node_graph: return "nodeGraph";
    case VisualisationType::flamegraph: return "flamegraph";
  }
  // Reached only for a value outside the enumerators, so the function returns a usable name in any
  // case.
  return "table";
}

nlohmann::json to_json(const FrameMeta& meta) {
  nlohmann::json out = nlohmann::json::object();
  if (meta.type) out["type"] = *meta.type;
  // Written even when `type` is absent, unlike the optional members, which leave out their key
  // when unset.
  out["typeVersion"] = meta.type_version;
  if (meta.path) out["path"] = *meta.path;
  if (meta.path_separator) out["pathSeparator"] = *meta.path_separator;
  if (meta.custom) out["custom"] = *meta.custom;
  if (!meta.notices.empty()) {
    nlohmann::json notices = nlohmann::json::array();
    for (const Notice& notice : meta.notices) {
      notices.push_back({{"severity", to_string(notice.severity)}, {"text", notice.text}});
    }
    out["notices"] = std::move(notices);
  }
  if (meta.channel) out["channel"] = *meta.channel;
  if (meta.preferred_visualisation_type) {
    out["preferredVisualisationType"] = to_string(*meta.preferred_visualisation_type);
  }
  if (meta.executed_query_string) out["executedQueryString"] = *meta.executed_query_string;
  return out;
}

std::expected<std::string, std::string> frame_meta_json(const FrameMeta& meta) {
  try {
    // dump() without arguments uses the strict error handler, so invalid UTF-8 becomes an error
    // here instead of being replaced.
    return to_json(meta).dump();
  } catch (const nlohmann::json::exception& error) {
    // dump() throws only for a string that is not valid UTF-8.
    return std::unexpected(std::string("frame metadata cannot be written as JSON: ") + error.what());
  }
}

}  // namespace platform::backend
