#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quistral {

// The proxy settings of the environment, resolved once per client and handed to the HTTP
// library explicitly, so that the library never reads the environment on its own (it would skip
// upper-case HTTP_PROXY, for one).
//
// Each value comes from the lower-case variable when it is set and not empty, else from the
// upper-case one: http_proxy, HTTP_PROXY; https_proxy, HTTPS_PROXY; all_proxy, ALL_PROXY;
// no_proxy, NO_PROXY. An empty variable counts as unset.
struct ProxyEnvironment {
  std::string http_proxy{};
  std::string https_proxy{};
  std::string all_proxy{};
  // Comma-separated host names, domains or addresses that are reached directly ("*" for all).
  std::string no_proxy{};

  friend bool operator==(const ProxyEnvironment&, const ProxyEnvironment&) = default;
};

// `lookup` returns a variable's value, or nullptr when it is not set.
ProxyEnvironment proxy_environment_from(const std::function<const char*(const char* name)>& lookup);

ProxyEnvironment proxy_environment_from_process();

// The proxy for a request whose scheme is `scheme` (lower case): http_proxy for http,
// https_proxy for https, else all_proxy; empty for a direct connection.
std::string_view proxy_for_scheme(const ProxyEnvironment& env, std::string_view scheme);

}  // namespace quistral
