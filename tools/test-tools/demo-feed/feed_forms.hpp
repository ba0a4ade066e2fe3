#pragma once

// How different feed servers write the same message: the members of each object in an order
// of their own, an optional member that holds nothing written as null or left out, an empty
// list or a false flag that the reader defaults either written or left out, date-times in the
// zone the server keeps, keys the reader does not know, and "data" before or after "type". Each
// form is drawn from its seed alone; every form reads back as the record it was made from.
// Test tooling only, never part of the product.

#include <cstdint>
#include <string>

#include "records/alert_row.hpp"
#include "records/news_context.hpp"

namespace quistral::demo {

// {"type":"Alert","data":{...}} with the row's keys in the data object.
std::string alert_envelope(const AlertRow& row, std::uint64_t form_seed);

// {"type":"NewsContext","data":{...}}.
std::string news_context_envelope(const NewsContext& context, std::uint64_t form_seed);

}  // namespace quistral::demo
