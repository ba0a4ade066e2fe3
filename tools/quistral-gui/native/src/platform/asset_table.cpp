/*
 * Serves the front end embedded at build time. AssetTable holds spans over sorted,
 * Brotli-compressed entries and the pages' inline-script hashes, and get finds a key by binary
 * search and decompresses it on each call. serve_asset maps a request path to a key and tries a
 * fixed list of fallbacks. For an HTML hit it builds the Content-Security-Policy from the
 * configured policy and that page's hashes.
 */
#include "platform/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "platform/content_policy.hpp"
#include "util/text.hpp"

namespace quistral::platform {

AssetTable::AssetTable(std::span<const AssetEntry> entries,
                       std::span<const std::string_view> all_pages,
                       std::span<const PageScriptHashes> pages, std::string_view shell_script)
    : entries_(entries), all_pages_(all_pages), pages_(pages), shell_script_(shell_script) {
  // adjacent_find looks for a neighbouring pair whose keys are not strictly increasing. For
  // "/a","/a" or "/b","/a" it finds one, and the constructor throws, because get's binary search
  // needs strict order.
  const bool strictly_sorted =
      std::adjacent_find(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.key >= b.key;
      }) == entries_.end();
  if (!strictly_sorted) throw std::invalid_argument("asset table keys are not sorted and unique");
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
  const auto it =
      std::lower_bound(entries_.begin(), entries_.end(), key,
                       [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  // lower_bound gives the first key not less than the request, which counts only when it is equal.
  // So a request for "/ab" does not match the key "/abc".
  if (it == entries_.end() || it->key != key) return std::nullopt;
  return brotli_decompress(it->compressed);
}

std::vector<std::string_view> AssetTable::script_hashes(std::string_view page_key) const {
  // The hashes for every page come first. Then every entry whose page_key matches appends its
  // hashes, in table order.
  std::vector<std::string_view> out(all_pages_.begin(), all_pages_.end());
  for (const PageScriptHashes& page : pages_) {
    if (page.page_key == page_key) out.insert(out.end(), page.hashes.begin(), page.hashes.end());
  }
  return out;
}

std::optional<std::string> brotli_decompress(std::string_view compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  std::size_t available_in = compressed.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
  // All input is handed over on the first call, and output is drained 16 KiB at a time. The bytes
  // produced in a round are the buffer size minus what is still free.
  char buffer[16384];
  for (;;) {
    std::size_t available_out = sizeof buffer;
    auto* next_out = reinterpret_cast<std::uint8_t*>(buffer);
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(buffer, sizeof buffer - available_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0) return std::nullopt;  // bytes after the end of the stream
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Two characters must follow the %. In "%41b" the 4 and 1 decode to "A", while a trailing "%4"
    // or a "%zz" is copied as it is.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string replace_invalid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    // Zero marks a byte that starts no valid sequence. Each such byte gets its own U+FFFD, so
    // "\xFFa" gives U+FFFD followed by "a".
    const std::size_t n = utf8_sequence_length(s);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    }
  }
  return out;
}

std::string join_components(std::string_view path) {
  std::string key;
  std::size_t start = 0;
  // The <= bound lets a path that ends in a separator reach its final empty part, which is then
  // skipped. Example: "a//./b\c" gives "/a/b/c", and an empty path gives "/".
  while (start <= path.size()) {
    const std::size_t end = path.find_first_of("/\\", start);
    const std::string_view part =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Empty and "." components name no folder of their own.
    if (!part.empty() && part != ".") {
      key += '/';
      key += part;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return key.empty() ? std::string("/") : key;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string asset_key_for_path(std::string_view request_path) {
  if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  // Decoding happens before splitting, so an encoded %2F or %5C also works as a separator.
  // Example: "/news/" becomes "/news", then "news", then the key "/news"; "" and "/" both become
  // "/index.html".
  std::string path = replace_invalid_utf8(percent_decode(request_path));
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  return join_components(path);
}

std::string_view content_type_for_key(std::string_view key) {
  const std::size_t slash = key.find_last_of('/');
  // Only the last path component is searched for a dot, so "/a.b/c" has no extension. The match is
  // case-sensitive, so ".HTML" gives application/octet-stream.
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const std::size_t dot = name.find_last_of('.');
  const std::string_view ext =
      dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
  if (ext == ".html") return "text/html";
  if (ext == ".js") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".svg") return "image/svg+xml";
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path,
                                       std::string_view policy) {
  const std::string key = asset_key_for_path(request_path);
  // For "/news" the tries are "/news", "/news.html", "/news/index.html" and "/index.html". The
  // last one lets any unknown path fall back to the index page when the table has one.
  const std::string candidates[] = {key, join_components(key + ".html"),
                                    join_components(key + "/index.html"), "/index.html"};
  for (const std::string& candidate : candidates) {
    std::optional<std::string> body = table.get(candidate);
    if (!body) continue;
    ServedAsset served{candidate, std::move(*body), std::string(content_type_for_key(candidate)),
                       std::nullopt};
    if (ends_with(candidate, ".html")) {
      // Hashes are looked up for the key that hit, so a fallback carries the policy of the page
      // that is actually sent.
      const std::vector<std::string_view> hashes = table.script_hashes(candidate);
      served.content_security_policy = page_content_security_policy(policy, hashes);
    }
    return served;
  }
  return std::nullopt;
}

}  // namespace quistral::platform
