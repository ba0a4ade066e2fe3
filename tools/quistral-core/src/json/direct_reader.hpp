#pragma once

#include <string_view>

#include "json/envelope.hpp"

namespace quistral::json::detail {

// Reads the usual form of an envelope (the tag first, then an object of a record whose fields
// are all scalars, optional scalars or lists of texts) straight into `message`, a message just
// made: what such a message already holds as a field's absence is left as it stands. False when
// the text has any other form or would fail: `message` may then hold a part of it, and the
// builder must read the text again.
bool read_envelope_directly(std::string_view text, const EnvelopeDesc& desc, void* message);

}  // namespace quistral::json::detail
