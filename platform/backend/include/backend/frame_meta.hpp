#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform::backend {

// How loudly the host shows a notice; the host refuses any other severity text.
enum class NoticeSeverity { info, warning, error };

// A message the host shows above the frame.
struct Notice {
  NoticeSeverity severity = NoticeSeverity::info;
  std::string text{};

  friend bool operator==(const Notice&, const Notice&) = default;
};

// The view that Explore routes the frame to.
enum class VisualisationType { graph, table, logs, trace, node_graph, flamegraph };

// The host's frame metadata record (the schema key "meta"). Absent members are left out
// of the JSON; "typeVersion" is always written, as the host's own SDK does.
struct FrameMeta {
  std::optional<std::string> type{};  // the host's frame type, e.g. "timeseries-multi"
  std::array<std::uint32_t, 2> type_version{0, 0};
  std::optional<std::string> path{};
  std::optional<std::string> path_separator{};
  std::optional<nlohmann::json> custom{};  // data-source specific, any JSON
  std::vector<Notice> notices{};           // left out when empty
  std::optional<std::string> channel{};
  std::optional<VisualisationType> preferred_visualisation_type{};
  std::optional<std::string> executed_query_string{};

  friend bool operator==(const FrameMeta&, const FrameMeta&) = default;
};

// The host's text for each enum value ("warning", "nodeGraph", ...).
std::string_view to_string(NoticeSeverity severity) noexcept;
std::string_view to_string(VisualisationType type) noexcept;

// The metadata as the JSON object the host decodes (keys in ascending byte order).
nlohmann::json to_json(const FrameMeta& meta);

// The compact JSON text written under the schema key "meta". Fails only when a text in
// the metadata is not valid UTF-8, which JSON cannot carry.
std::expected<std::string, std::string> frame_meta_json(const FrameMeta& meta);

}  // namespace platform::backend
