#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace testing::arrow {

// Reads an Arrow IPC file with the npm `apache-arrow` reader (testing/arrow-reader), an
// implementation independent of ours, and returns what it printed:
//   {"isFile": bool, "numRecordBatches": n, "numRows": n, "metadata": {..},
//    "fields": [{"name", "type", "nullable", "metadata": {..}, "values": [..]}]}
// Values: numbers as JSON numbers (NaN and infinities as the strings "NaN", "Infinity",
// "-Infinity"), 64-bit integers and timestamps as decimal strings (exact), Utf8 as
// strings, Binary as arrays of byte values, null as null.
// Fails with a clear text when node or the installed package is missing (run
// scripts/setup), when the reader fails, or after 20 s.
std::expected<nlohmann::json, std::string> read_with_npm(std::string_view file);

}  // namespace testing::arrow
