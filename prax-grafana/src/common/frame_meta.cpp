/*
 * Builds the metadata of a result frame, where the next-page token alone decides whether the
 * answer counts as partial.
 */
#include "prax_grafana/common/frame_meta.hpp"

#include <string>

#include <nlohmann/json.hpp>

namespace prax::grafana {

platform::backend::FrameMeta frame_meta(std::string_view signal, std::string_view next_page_token,
                                        std::span<const std::string_view> json_fields, bool complete_trace) {
  using platform::backend::FrameMeta;
  using platform::backend::Notice;
  using platform::backend::NoticeSeverity;
  using platform::backend::VisualisationType;

  const bool has_more = !next_page_token.empty();

  nlohmann::json fields = nlohmann::json::array();
  for (std::string_view name : json_fields) fields.push_back(std::string(name));
  // The token is bytes, not text: the front end hands the same numbers back as pageToken.
  nlohmann::json token = nlohmann::json::array();
  // The cast keeps bytes in 0 to 255: where char is signed, byte 0xFF would otherwise be written
  // as -1.
  for (char byte : next_page_token) token.push_back(static_cast<unsigned char>(byte));

  nlohmann::json custom = nlohmann::json::object();
  custom["praxSignal"] = std::string(signal);
  custom["praxJsonFields"] = std::move(fields);
  custom["nextPageToken"] = std::move(token);
  custom["hasMore"] = has_more;
  // A pending page overrides the caller's claim: complete_trace true with a non-empty token still
  // gives false.
  custom["completeTrace"] = !has_more && complete_trace;

  FrameMeta meta;
  meta.custom = std::move(custom);
  // Only the exact text "logs" selects the logs view; any other signal falls to the trace view.
  meta.preferred_visualisation_type = signal == "logs" ? VisualisationType::logs : VisualisationType::trace;
  if (has_more) meta.notices.push_back(Notice{NoticeSeverity::warning, std::string(kMoreResultsNotice)});
  return meta;
}

}  // namespace prax::grafana
