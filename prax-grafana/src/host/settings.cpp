/*
 * Reads the datasource's settings and its client secret into plain structs. Both JSON readers
 * first parse the text as a record and then hand each member to a callback, which stores its text
 * through read_into. The secret can also come from an already decrypted map, which needs no
 * parsing. The first error ends a JSON read, and no partly filled struct is returned.
 */
#include "prax_grafana/host/settings.hpp"

#include <array>

#include "detail/strict_json.hpp"

namespace prax::grafana {
namespace {

// The order is part of the logic: read_record reports a member by its index here, and
// read_settings picks the target field from that index.
constexpr std::array<std::string_view, 3> kSettingsMembers = {"endpoint", "tenant", "bucket"};
constexpr std::array<std::string_view, 1> kSecretsMembers = {"clientSecret"};
constexpr std::string_view kClientSecretKey = "clientSecret";

// The target is assigned only after the value has been read as text, so a refused value leaves it
// unchanged.
prax::Result<void> read_into(std::string& target, const detail::JsonElement& value, std::string_view member,
                             const detail::ValuePlace& place) {
  auto text = detail::read_text(value, member, place);
  if (!text) return std::unexpected(std::move(text.error()));
  target = std::move(*text);
  return {};
}

}  // namespace

std::string default_bucket() { return "metrics"; }

prax::Result<Settings> read_settings(std::string_view json_data) {
  auto document = detail::parse_record_document(json_data);
  if (!document) return std::unexpected(std::move(document.error()));
  Settings settings;
  auto read = detail::read_record(
      *document, "Settings", kSettingsMembers,
      [&](std::size_t index, const detail::JsonElement& value, const detail::ValuePlace& place) {
        // Index 0 is the endpoint, 1 the tenant and anything else the bucket. A fourth member
        // would land in the bucket unless this choice is extended with the array.
        std::string& target = index == 0 ? settings.endpoint : index == 1 ? settings.tenant : settings.bucket;
        return read_into(target, value, kSettingsMembers[index], place);
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return settings;
}

prax::Result<Secrets> read_secrets(const std::map<std::string, std::string>& decrypted_secure_json_data) {
  // A map has each key once and only string values, so none of the JSON reader's
  // refusals can apply: the member is either there or the secret is empty.
  Secrets secrets;
  if (auto found = decrypted_secure_json_data.find(std::string(kClientSecretKey));
      found != decrypted_secure_json_data.end()) {
    secrets.client_secret = found->second;
  }
  return secrets;
}

// Takes the same secret from JSON text, where malformed input is possible and is returned as an
// error.
prax::Result<Secrets> read_secrets_json(std::string_view json) {
  auto document = detail::parse_record_document(json);
  if (!document) return std::unexpected(std::move(document.error()));
  Secrets secrets;
  auto read = detail::read_record(*document, "Secrets", kSecretsMembers,
                                  [&](std::size_t, const detail::JsonElement& value, const detail::ValuePlace& place) {
                                    return read_into(secrets.client_secret, value, kClientSecretKey, place);
                                  });
  if (!read) return std::unexpected(std::move(read.error()));
  return secrets;
}

}  // namespace prax::grafana
