#pragma once

// HTTP statuses as the host reads them: a query target's `status` (RefIdResult) and a
// resource answer's `code` (ResourceMessage). Only those the tests expect are named.

namespace testing::host {

inline constexpr int kStatusOk = 200;
inline constexpr int kStatusNotFound = 404;
inline constexpr int kStatusMethodNotAllowed = 405;
inline constexpr int kStatusBadGateway = 502;

}  // namespace testing::host
