#pragma once

#include <string>
#include <string_view>

namespace quistral {

// An answer's body as text, decoded by the charset its Content-Type names (UTF-8 when it names
// none). The labels that mean windows-1252 on the web (iso-8859-1, latin1, us-ascii, ...) are
// read as windows-1252, as a browser would; any other charset the system's converter knows is
// converted by it, and one it does not know is read as UTF-8. Bytes that cannot be decoded
// become U+FFFD.
std::string decode_body_text(std::string_view body, std::string_view content_type);

}  // namespace quistral
