#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quistral::platform {

// The "Content-Security-Policy" value of an HTML response: the configured policy whose
// `script-src` directive (created when the policy has none) holds 'self' and then the given
// script hashes, followed by `base-uri`, `form-action`, `frame-src` and `object-src` set to
// 'none' unless the configured policy names them; every other directive is kept as configured.
// Directives are joined with "; ".
std::string page_content_security_policy(std::string_view configured,
                                         std::span<const std::string_view> script_hashes);

}  // namespace quistral::platform
