// Build-time generator of the embedded front end: compresses every file of the front-end folder
// with Brotli, hashes the inline scripts of its HTML pages and the shell's page script for the
// content-security policy, and writes the C++ source of the asset table.
//
//   asset-embed --root DIR --shell-script FILE --function NS::NAME --output FILE.cpp

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string brotli_compress(std::string_view data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_DEFAULT_MODE,
                            data.size(), reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                            reinterpret_cast<std::uint8_t*>(out.data())) == BROTLI_FALSE) {
    throw std::runtime_error("Brotli compression failed");
  }
  out.resize(size);
  return out;
}

// The CSP source expression of a script: 'sha256-' + base64 of its SHA-256 digest + '.
std::string script_hash(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &digest_len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  std::string b64(4 * ((digest_len + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest,
                                static_cast<int>(digest_len));
  b64.resize(static_cast<std::size_t>(n));
  return "'sha256-" + b64 + "'";
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

bool istarts_with(std::string_view s, std::size_t at, std::string_view prefix) {
  if (s.size() - at < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(s[at + i]) != prefix[i]) return false;
  }
  return true;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

bool ends_tag_name(std::string_view s, std::size_t at) {
  return at >= s.size() || is_space(s[at]) || s[at] == '>' || s[at] == '/';
}

// The texts of the inline script elements (no `src` attribute) of an HTML document, exactly as
// written between the opening and the closing tag. Scripts inside comments are not elements.
std::vector<std::string_view> inline_scripts(std::string_view html) {
  std::vector<std::string_view> scripts;
  std::size_t i = 0;
  while (i < html.size()) {
    if (html.compare(i, 4, "<!--") == 0) {
      const std::size_t end = html.find("-->", i + 4);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    if (html[i] != '<' || !istarts_with(html, i + 1, "script") || !ends_tag_name(html, i + 7)) {
      ++i;
      continue;
    }
    std::size_t j = i + 7;
    bool has_src = false;
    for (;;) {
      while (j < html.size() && (is_space(html[j]) || html[j] == '/')) ++j;
      if (j >= html.size()) throw std::runtime_error("unterminated <script> tag");
      if (html[j] == '>') break;
      const std::size_t name_start = j;
      while (j < html.size() && !is_space(html[j]) && html[j] != '=' && html[j] != '>' &&
             html[j] != '/') {
        ++j;
      }
      const std::string_view name = html.substr(name_start, j - name_start);
      if (name.size() == 3 && istarts_with(name, 0, "src")) has_src = true;
      while (j < html.size() && is_space(html[j])) ++j;
      if (j < html.size() && html[j] == '=') {
        ++j;
        while (j < html.size() && is_space(html[j])) ++j;
        if (j < html.size() && (html[j] == '"' || html[j] == '\'')) {
          const std::size_t close = html.find(html[j], j + 1);
          if (close == std::string_view::npos) throw std::runtime_error("unterminated attribute");
          j = close + 1;
        } else {
          while (j < html.size() && !is_space(html[j]) && html[j] != '>') ++j;
        }
      }
    }
    const std::size_t content = j + 1;
    std::size_t end = content;
    while (true) {
      end = html.find("</", end);
      if (end == std::string_view::npos) throw std::runtime_error("missing </script>");
      if (istarts_with(html, end + 2, "script") && ends_tag_name(html, end + 8)) break;
      end += 2;
    }
    if (!has_src) scripts.push_back(html.substr(content, end - content));
    i = end + 8;
  }
  return scripts;
}

// A C++ string literal holding exactly these bytes, split over lines.
std::string literal(std::string_view bytes) {
  std::string out = "\"";
  std::size_t line = 0;
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || c == '?') {
      out += '\\';
      out += c;
      line += 2;
    } else if (u >= 0x20 && u < 0x7f) {
      out += c;
      ++line;
    } else {
      // Octal escapes stop after three digits, so a following digit is never swallowed.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned>(u));
      out += buf;
      line += 4;
    }
    if (line >= 96) {
      out += "\"\n    \"";
      line = 0;
    }
  }
  out += '"';
  return out;
}

struct Asset {
  std::string key;
  std::string compressed;
  std::vector<std::string> hashes;
};

std::string generate(const std::vector<Asset>& assets, const std::string& shell_script,
                     const std::string& function) {
  const std::size_t sep = function.rfind("::");
  const std::string ns = sep == std::string::npos ? "" : function.substr(0, sep);
  const std::string name = sep == std::string::npos ? function : function.substr(sep + 2);

  std::ostringstream o;
  o << "// Generated by asset-embed from the front-end folder. Do not edit.\n"
    << "#include <array>\n#include <string_view>\n\n"
    << "#include \"platform/asset_table.hpp\"\n\n"
    << "namespace {\n\nusing namespace std::string_view_literals;\n"
    << "using quistral::platform::AssetEntry;\nusing quistral::platform::PageScriptHashes;\n\n";
  std::size_t pages = 0;
  for (std::size_t i = 0; i < assets.size(); ++i) {
    if (assets[i].hashes.empty()) continue;
    o << "constexpr std::array<std::string_view, " << assets[i].hashes.size() << "> kHashes" << i
      << "{{";
    for (const auto& h : assets[i].hashes) o << literal(h) << "sv, ";
    o << "}};\n";
    ++pages;
  }
  o << "\nconstexpr std::array<AssetEntry, " << assets.size() << "> kEntries{{\n";
  for (const Asset& a : assets) {
    o << "  {" << literal(a.key) << "sv,\n    " << literal(a.compressed) << "sv},\n";
  }
  o << "}};\n\nconstexpr std::array<PageScriptHashes, " << pages << "> kPages{{\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    if (!assets[i].hashes.empty())
      o << "  {" << literal(assets[i].key) << "sv, kHashes" << i << "},\n";
  }
  o << "}};\n\nconstexpr std::array<std::string_view, 1> kAllPages{{"
    << literal(script_hash(shell_script)) << "sv}};\n\n"
    << "constexpr std::string_view kShellScript =\n    " << literal(shell_script) << "sv;\n\n"
    << "}  // namespace\n\n";
  if (!ns.empty()) o << "namespace " << ns << " {\n\n";
  o << "const quistral::platform::AssetTable& " << name << "() {\n"
    << "  static const quistral::platform::AssetTable table(kEntries, kAllPages, kPages, "
       "kShellScript);\n"
    << "  return table;\n}\n";
  if (!ns.empty()) o << "\n}  // namespace " << ns << "\n";
  return o.str();
}

int run(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  for (const char* required : {"--root", "--shell-script", "--function", "--output"}) {
    if (!args.count(required)) {
      std::cerr << "usage: asset-embed --root DIR --shell-script FILE --function NS::NAME "
                   "--output FILE\n";
      return 2;
    }
  }
  const fs::path root = args["--root"];
  std::vector<Asset> assets;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (!item.is_regular_file()) continue;
    const std::string data = read_file(item.path());
    Asset a;
    a.key = "/" + item.path().lexically_relative(root).generic_string();
    a.compressed = brotli_compress(data);
    if (item.path().extension() == ".html") {
      for (std::string_view script : inline_scripts(data)) a.hashes.push_back(script_hash(script));
    }
    assets.push_back(std::move(a));
  }
  std::sort(assets.begin(), assets.end(),
            [](const Asset& a, const Asset& b) { return a.key < b.key; });

  const std::string source =
      generate(assets, read_file(args["--shell-script"]), args["--function"]);
  const fs::path output = args["--output"];
  const fs::path temporary = output.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << source;
    if (!out.flush()) throw std::runtime_error("cannot write " + temporary.string());
  }
  fs::rename(temporary, output);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "asset-embed: " << e.what() << "\n";
    return 1;
  }
}
