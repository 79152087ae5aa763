#pragma once

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "prax_sorvik/json_text.hpp"
#include <backend/frame.hpp>

namespace prax::grafana::detail {

// Compact JSON text: floats in their shortest form, and numbers beyond what the reader holds
// as the record wrote them. Texts in stored records went through a JSON reader and are UTF-8
// already; the writer's replacing only guarantees that writing can never throw.
inline std::string json_text(const nlohmann::json& value) { return prax::sorvik::compact_json_text(value); }

// A frame field without a type configuration of its own.
template <typename Column>
platform::backend::Field field(std::string name, Column values) {
  return platform::backend::Field{std::move(name), std::move(values), {}};
}

}  // namespace prax::grafana::detail
