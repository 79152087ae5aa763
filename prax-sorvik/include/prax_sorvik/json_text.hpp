#pragma once

// Compact JSON text for what users see (frame fields, labels, discovered values): the text
// nlohmann's dump() writes, except that every floating number takes the shortest form that
// reads back as the same number. dump()'s Grisu2 digits always read back exactly, but now
// and then carry a digit more than needed (169328.91644019051 for 169328.9164401905,
// 9.999999999999999e+22 for 1e+23).
//
// A number beyond what nlohmann holds, carried as its text (json_number_text.hpp), is
// written as that text. Everything else stays as dump() has it: no spaces, its escaping, U+FFFD for bytes that
// are not UTF-8, integers as their digits, and dump()'s layout of floats: fixed notation
// for magnitudes from 1e-4 up to below 1e15 with at least one digit after the point (2.0),
// otherwise one digit, the rest after a point, and an exponent of at least two digits
// with its sign (1e+23, 1.5e-05); NaN and infinities, which JSON cannot hold, as null.

#include <string>

#include <nlohmann/json.hpp>

namespace prax::sorvik {

std::string compact_json_text(const nlohmann::json& value);
std::string compact_json_text(const nlohmann::ordered_json& value);

// `text`, JSON as dump() writes it, with every floating number in the shortest form (the
// number tokens outside strings that hold a point or an exponent). A token that does not
// read as a finite double is left as it is.
std::string with_shortest_floats(std::string text);

}  // namespace prax::sorvik
