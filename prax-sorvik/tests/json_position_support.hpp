#pragma once

// Refusals of the JSON reader end with their position, " at line L column C"; tables of
// cases compare the reader's text and the position apart.

#include <cstddef>
#include <regex>
#include <string>

namespace prax::sorvik {

struct PlacedMessage {
  std::string message;   // the whole text when it names no position
  std::size_t line = 0;  // 0: no position
  std::size_t column = 0;
};

inline PlacedMessage split_position(const std::string& text) {
  static const std::regex kPosition("^(.*) at line ([0-9]+) column ([0-9]+)$");
  std::smatch match;
  if (!std::regex_match(text, match, kPosition)) return {text};
  return {match[1], std::stoul(match[2]), std::stoul(match[3])};
}

}  // namespace prax::sorvik
