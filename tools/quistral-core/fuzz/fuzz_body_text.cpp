// Decodes arbitrary bytes as a failure answer's body under an arbitrary Content-Type (the first
// line of the input, the rest is the body). The text becomes an error message for the page, so
// whatever charset the server names, it must come out as well-formed UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rest/body_text.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t line_end = input.find('\n');
  if (line_end == std::string_view::npos) return 0;
  const std::string_view content_type = input.substr(0, line_end);
  const std::string_view body = input.substr(line_end + 1);
  const std::string text = quistral::decode_body_text(body, content_type);
  if (!quistral::is_valid_utf8(text)) std::abort();
  return 0;
}
