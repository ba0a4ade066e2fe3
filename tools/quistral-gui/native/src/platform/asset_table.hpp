#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quistral::platform {

// One embedded front-end file: its key ("/" + path relative to the front-end folder, "/"
// between folders) and its bytes compressed with Brotli.
struct AssetEntry {
  std::string_view key;
  std::string_view compressed;
};

// The inline-script hashes of one HTML page, as CSP source expressions ('sha256-...').
struct PageScriptHashes {
  std::string_view page_key;
  std::span<const std::string_view> hashes;
};

// The embedded front end, fixed at build time. Keys are compared exactly (case included).
class AssetTable {
 public:
  // `entries` must be sorted by key with no duplicates (the generator writes them so); a table
  // that is not is a build fault and throws std::invalid_argument. `shell_script` is the script
  // the shell places in every page; `all_pages` are the hashes that apply to every page.
  AssetTable(std::span<const AssetEntry> entries, std::span<const std::string_view> all_pages,
             std::span<const PageScriptHashes> pages, std::string_view shell_script);

  // The plain bytes of the entry with exactly this key, decompressed anew; none when no key
  // matches (or, which a build never produces, the data does not decompress).
  std::optional<std::string> get(std::string_view key) const;

  // Every entry in table order, compressed.
  std::span<const AssetEntry> entries() const noexcept { return entries_; }

  // The hashes for every page followed by those stored under exactly `page_key`.
  std::vector<std::string_view> script_hashes(std::string_view page_key) const;

  std::string_view shell_script() const noexcept { return shell_script_; }

 private:
  std::span<const AssetEntry> entries_;
  std::span<const std::string_view> all_pages_;
  std::span<const PageScriptHashes> pages_;
  std::string_view shell_script_;
};

// The front end built into this executable.
const AssetTable& embedded_assets();

// Decompresses Brotli data; none when the data is damaged or truncated.
std::optional<std::string> brotli_decompress(std::string_view compressed);

// A page request answered from the table.
struct ServedAsset {
  std::string key;           // the key that hit
  std::string body;          // plain bytes
  std::string content_type;  // from the extension of the key that hit
  // The "Content-Security-Policy" header value; set for HTML responses only.
  std::optional<std::string> content_security_policy;
};

// The asset key a request path maps to before any fallback: one trailing "/" dropped,
// percent-decoded (invalid UTF-8 becomes U+FFFD), empty -> "index.html", one leading "/"
// dropped, then split on "/" and "\" and joined after a leading "/".
std::string asset_key_for_path(std::string_view request_path);

// Answers a page request: the key, then the key of path + ".html", path + "/index.html" and
// "index.html"; the first hit wins. HTML answers carry `policy` with the page's script hashes.
// None when nothing hits.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path,
                                       std::string_view policy);

// "text/html", "text/javascript", "text/css", "image/svg+xml" by extension, otherwise
// "application/octet-stream".
std::string_view content_type_for_key(std::string_view key);

}  // namespace quistral::platform
