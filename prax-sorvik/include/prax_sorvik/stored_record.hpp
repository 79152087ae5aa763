#pragma once

#include <string>
#include <string_view>

#include "prax_sorvik/error.hpp"

namespace prax::sorvik {

// Decodes one stored record payload (a JSON document, object or array form) as the record
// type R; specialised for StoredLog and StoredSpan. The error carries the JSON reader's
// message, ending with the line and column (from 1) of the part of the payload it is
// about. Generic code such as the signal record retrieval calls this form.
template <typename R>
Result<R> decode_stored_record(std::string_view payload);

// As decode_stored_record, for a payload handed over: the record may keep the payload's
// buffer for a text that fills nearly all of it, so that the record's bytes are not held
// twice; whatever it does not keep is freed when this returns.
template <typename R>
Result<R> decode_stored_record_in_place(std::string payload);

}  // namespace prax::sorvik
