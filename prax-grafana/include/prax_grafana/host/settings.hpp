#pragma once

#include <map>
#include <string>
#include <string_view>

#include <prax_sorvik/error.hpp>

namespace prax::grafana {

// The bucket a data source reads when its settings name none: a fresh "metrics".
std::string default_bucket();

// A data source's plain settings (the host's `json_data`), taken as written: nothing is
// trimmed or validated for form here; the connection cache refuses what it cannot use.
struct Settings {
  std::string endpoint;
  std::string tenant;
  std::string bucket = default_bucket();

  friend bool operator==(const Settings&, const Settings&) = default;
};

// A data source's decrypted secure settings. The client secret is only ever handed to the
// credential exchange and compared by the connection cache; nothing here prints it.
struct Secrets {
  std::string client_secret;

  friend bool operator==(const Secrets&, const Secrets&) = default;
};

// Reads `json_data`. An empty document reads as "{}". Object form: `endpoint`, `tenant`
// and `bucket` must be strings, a key given twice is refused, any other key is skipped;
// array form: at most three strings in that order. Absent members keep their defaults
// (an empty string stays empty; it does not fall back to "metrics"). A refusal ends with
// the line and column (from 1) of the part of the document it is about.
prax::Result<Settings> read_settings(std::string_view json_data);

// Reads the host's decrypted secure settings: `clientSecret`, empty when absent; every
// other key is ignored. Equivalent to reading the map as a JSON object.
prax::Result<Secrets> read_secrets(const std::map<std::string, std::string>& decrypted_secure_json_data);

// The JSON form of the secrets reader: an object (as above, a repeated `clientSecret`
// refused) or an array of at most one string. Refusals never quote the value.
prax::Result<Secrets> read_secrets_json(std::string_view json);

}  // namespace prax::grafana
