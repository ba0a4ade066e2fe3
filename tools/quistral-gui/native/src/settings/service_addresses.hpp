#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "settings/runtime_settings.hpp"

namespace quistral {

// The REST base address of the built-in default server ("https://" and its host, no "/").
inline constexpr std::string_view kDefaultApiBase = "https://alerts.sorrendal.trade";

// The settings' `api_url` exactly as stored (also empty or ending in "/"), or the built-in
// default server when none is set. A view into `settings` or the constant.
std::string_view api_base_url(const RuntimeSettings& settings) noexcept;

// Replaces every "http://" with "ws://", then every "https://" with "wss://", removes every
// trailing "/" and appends `path` unchanged.
std::string ws_url_from_api_base(std::string_view base, std::string_view path);

// `url` with "?api_key=" (or "&api_key=" when `url` already holds a "?") and the key
// percent-encoded as a query value; `url` unchanged when the key is none or empty. The result
// carries the key: never log it.
std::string append_api_key_query(std::string_view url, const std::optional<std::string>& api_key);

// True exactly when `protocol` is the four bytes "quic".
bool is_quic_protocol(std::string_view protocol) noexcept;

}  // namespace quistral
