/*
 * Reads the four proxy variables through a lookup, lower-case name first, and picks a scheme's
 * proxy with all_proxy as the fallback. The lookup lets a caller supply any source; the process
 * version passes std::getenv.
 */
#include "rest/proxy_environment.hpp"

#include <cstdlib>

namespace quistral {

namespace {

std::string first_set(const std::function<const char*(const char*)>& lookup, const char* lower,
                      const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* value = lookup(name);
    // A set but empty variable is passed over, so an empty http_proxy still lets HTTP_PROXY apply.
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

}  // namespace

ProxyEnvironment proxy_environment_from(
    const std::function<const char*(const char* name)>& lookup) {
  ProxyEnvironment env;
  env.http_proxy = first_set(lookup, "http_proxy", "HTTP_PROXY");
  env.https_proxy = first_set(lookup, "https_proxy", "HTTPS_PROXY");
  env.all_proxy = first_set(lookup, "all_proxy", "ALL_PROXY");
  env.no_proxy = first_set(lookup, "no_proxy", "NO_PROXY");
  return env;
}

ProxyEnvironment proxy_environment_from_process() {
  return proxy_environment_from([](const char* name) { return std::getenv(name); });
}

std::string_view proxy_for_scheme(const ProxyEnvironment& env, std::string_view scheme) {
  // Any scheme but https reads http_proxy; when that is empty, all_proxy is returned, itself
  // possibly empty, meaning direct.
  const std::string& specific = scheme == "https" ? env.https_proxy : env.http_proxy;
  return specific.empty() ? std::string_view{env.all_proxy} : std::string_view{specific};
}

}  // namespace quistral
