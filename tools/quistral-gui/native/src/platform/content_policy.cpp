/*
 * Builds a page's Content-Security-Policy from a configured policy text and the page's
 * inline-script hashes. The text is split on semicolons into directives, which keep their order.
 * The first script-src is rewritten to include 'self' and every hash, and one is added when none
 * exists. base-uri, form-action, frame-src and object-src are closed with 'none' unless the text
 * names them, and names compare case-insensitively in ASCII.
 */
#include "platform/content_policy.hpp"

#include <algorithm>
#include <vector>

namespace quistral::platform {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split_tokens(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) {
             return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
           };
           return lower(x) == lower(y);
         });
}

std::string script_src(std::vector<std::string_view> sources,
                       std::span<const std::string_view> hashes) {
  // 'self' is put first when it is absent, and a hash already listed is not repeated. Both
  // comparisons are exact, case included.
  if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) {
    sources.insert(sources.begin(), "'self'");
  }
  for (std::string_view h : hashes) {
    if (std::find(sources.begin(), sources.end(), h) == sources.end()) sources.push_back(h);
  }
  std::string out = "script-src";
  for (std::string_view s : sources) {
    out += ' ';
    out += s;
  }
  return out;
}

// Fetch directives do not cover these; without them an article's markup could re-base the page's
// relative addresses, post a form or embed a frame or plug-in even under a strict default.
constexpr std::string_view kClosedDirectives[] = {"base-uri", "form-action", "frame-src",
                                                  "object-src"};

}  // namespace

std::string page_content_security_policy(std::string_view configured,
                                         std::span<const std::string_view> script_hashes) {
  std::vector<std::string> directives;
  std::vector<std::string_view> names;
  bool has_script_src = false;
  while (!configured.empty()) {
    const std::size_t semi = configured.find(';');
    // After trimming, a non-empty directive has at least one token, so tokens.front() below is
    // always its name.
    const std::string_view directive = trim(configured.substr(0, semi));
    configured = semi == std::string_view::npos ? std::string_view{} : configured.substr(semi + 1);
    if (directive.empty()) continue;
    std::vector<std::string_view> tokens = split_tokens(directive);
    names.push_back(tokens.front());
    // A repeated directive is ignored by browsers after its first occurrence; leave it be.
    if (!has_script_src && iequals(tokens.front(), "script-src")) {
      has_script_src = true;
      directives.push_back(script_src(
          std::vector<std::string_view>(tokens.begin() + 1, tokens.end()), script_hashes));
    } else {
      directives.emplace_back(directive);
    }
  }
  // Example: "default-src 'self'; script-src 'unsafe-eval'" with the hash 'sha256-x' gives
  // "default-src 'self'; script-src 'self' 'unsafe-eval' 'sha256-x'; base-uri 'none'; form-action
  // 'none'; frame-src 'none'; object-src 'none'".
  if (!has_script_src) directives.push_back(script_src({}, script_hashes));
  for (std::string_view closed : kClosedDirectives) {
    const bool configured_here = std::any_of(
        names.begin(), names.end(), [&](std::string_view n) { return iequals(n, closed); });
    // A name matches in any ASCII case, so a configured "Object-Src" is kept as written and no
    // second object-src is added.
    if (!configured_here) directives.push_back(std::string(closed) + " 'none'");
  }

  std::string out;
  for (const std::string& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

}  // namespace quistral::platform
