/*
 * Checks the asset table against the fixture directory: exact lookup, Brotli decompression, each
 * page's inline script hashes, and the path from a request path to a served body, content type and
 * policy. The tests compare what fixture_assets() returns with the files read straight from disk,
 * and compare its hashes with digests computed here with OpenSSL. asset_key_for_path turns a
 * request path into a key. serve_asset builds on it, falls back to the page when the key misses,
 * and attaches a content security policy built from the configured string and that page's script
 * hashes.
 */
#include "platform/asset_table.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quistral::platform {
// The single table every test below reads; its entries are expected to match the fixture files
// byte for byte.
const AssetTable& fixture_assets();

namespace {

// QUISTRAL_ASSET_FIXTURES is a macro naming the fixture root; each table key is a file path
// relative to it with a leading slash.
const std::filesystem::path kFixtureRoot = QUISTRAL_ASSET_FIXTURES;

// Reads in binary mode so that the comparison with decompressed entries is exact, line endings
// included.
std::string read_fixture(const std::filesystem::path& relative) {
  std::ifstream in(kFixtureRoot / relative, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Independent of the generator: OpenSSL's digest and base64 over the expected script text.
std::string sha256_source(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  // A 32-byte SHA-256 digest encodes to 44 base64 characters plus the NUL that EVP_EncodeBlock
  // writes, so 64 zeroed bytes are enough and the buffer reads as a C string.
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, static_cast<int>(length));
  // The quoted 'sha256-…' form is the source expression a CSP script-src directive accepts.
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

TEST(AssetTable, HoldsEveryFixtureFileSortedAndDecompressesToItsBytes) {
  std::vector<std::string> keys;
  // entries() comes back in ascending byte order: "/docs/index.html" sorts before "/flags/gb.svg",
  // and both sort before "/index.html".
  for (const AssetEntry& e : fixture_assets().entries()) keys.emplace_back(e.key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"/about.html", "/docs/index.html", "/flags/gb.svg",
                                      "/index.html", "/main.js", "/scripts.html", "/styles.css"}));
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    const std::optional<std::string> plain = fixture_assets().get(key);
    ASSERT_TRUE(plain);
    // substr(1) drops the leading slash to get the path relative to the fixture root.
    EXPECT_EQ(*plain, read_fixture(key.substr(1)));
  }
}

// Keys are matched byte for byte: no case folding, no trimming and no added leading slash.
TEST(AssetTable, LookupIsExact) {
  EXPECT_FALSE(fixture_assets().get("/Index.html"));
  EXPECT_FALSE(fixture_assets().get("index.html"));
  EXPECT_FALSE(fixture_assets().get("/index.html "));
  EXPECT_FALSE(fixture_assets().get("/flags/GB.svg"));
  EXPECT_FALSE(fixture_assets().get(""));
}

TEST(AssetTable, InlineScriptHashesCoverExactlyTheInlineScriptTexts) {
  // The shell script sits one directory above the fixture root, and its hash heads every page's
  // list.
  const std::string shell = sha256_source(read_fixture("../shell_script.js"));
  const std::vector<std::string_view> scripts = fixture_assets().script_hashes("/scripts.html");
  // Scripts with src (any case) and scripts inside comments are not hashed; the text between
  // the tags is taken byte for byte, white space included.
  EXPECT_EQ(std::vector<std::string>(scripts.begin(), scripts.end()),
            (std::vector<std::string>{shell, sha256_source("var first = 1;"),
                                      sha256_source("\n  var second = \"</scrip\" + \"t>\";\n"),
                                      sha256_source("var third = '>';")}));

  const std::vector<std::string_view> index = fixture_assets().script_hashes("/index.html");
  EXPECT_EQ(std::vector<std::string>(index.begin(), index.end()),
            (std::vector<std::string>{shell, sha256_source("\n  document.title = \"index\";\n")}));

  // A non-HTML asset, a page without inline scripts and a key absent from the table each get just
  // the shell hash.
  for (std::string_view page : {"/main.js", "/about.html", "/nowhere.html", "/Index.html"}) {
    SCOPED_TRACE(page);
    const std::vector<std::string_view> only_shell = fixture_assets().script_hashes(page);
    EXPECT_EQ(std::vector<std::string>(only_shell.begin(), only_shell.end()),
              std::vector<std::string>{shell});
  }
  EXPECT_EQ(fixture_assets().shell_script(), read_fixture("../shell_script.js"));
}

TEST(AssetTable, RejectsUnsortedOrDuplicateKeys) {
  // The constructor requires strictly increasing keys, so an inverted pair and an equal pair both
  // throw invalid_argument.
  const AssetEntry unsorted[] = {{"/b", ""}, {"/a", ""}};
  const AssetEntry duplicate[] = {{"/a", ""}, {"/a", ""}};
  EXPECT_THROW(AssetTable(unsorted, {}, {}, ""), std::invalid_argument);
  EXPECT_THROW(AssetTable(duplicate, {}, {}, ""), std::invalid_argument);
}

TEST(Brotli, DamagedOrTruncatedDataGivesNothing) {
  // Entry 0 is a known good stream; cutting it in half, adding bytes after its end, or passing
  // four 0xff bytes must each give nullopt rather than partial output.
  const std::string_view good = fixture_assets().entries()[0].compressed;
  ASSERT_TRUE(brotli_decompress(good));
  EXPECT_FALSE(brotli_decompress(good.substr(0, good.size() / 2)));
  EXPECT_FALSE(brotli_decompress(std::string(good) + "trailing"));
  EXPECT_FALSE(brotli_decompress("\xff\xff\xff\xff"));
}

TEST(AssetKey, RequestPathsMapToKeys) {
  struct Case {
    std::string_view path;
    std::string_view key;
  };
  // Empty and "/" become "/index.html". Percent escapes are decoded before separators are handled,
  // so %2F and %5C split segments like "/" and "\". Repeated slashes collapse, "." segments drop
  // and a trailing slash goes. "%zz" and a lone "%" stay literal. "/index" stays as it is, because
  // no extension is added here.
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index", "/index"},
      {"/flags/gb.svg", "/flags/gb.svg"},
      {"/docs/", "/docs"},
      {"/main%2Ejs", "/main.js"},
      {"/flags%2Fgb.svg", "/flags/gb.svg"},
      {"/flags%5Cgb.svg", "/flags/gb.svg"},
      {"/flags\\gb.svg", "/flags/gb.svg"},
      {"//flags//gb.svg", "/flags/gb.svg"},
      {"/./main.js", "/main.js"},
      {"/%zz", "/%zz"},
      {"/100%", "/100%"},
      {"/%ff.js", "/\xEF\xBF\xBD.js"},
      {"/caf%C3%A9", "/caf\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(asset_key_for_path(c.path), c.key);
  }
}

// Extensionless paths reach a page through an added ".html" or "/index.html". Any other miss,
// including a ".." path, is answered with "/index.html".
TEST(ServeAsset, FallbacksContentTypesAndPolicy) {
  constexpr std::string_view kPolicy = "default-src 'self'";
  struct Case {
    std::string_view path;
    std::string_view key;
    std::string_view type;
    bool policy;
  };
  const Case cases[] = {
      {"/", "/index.html", "text/html", true},
      {"/index", "/index.html", "text/html", true},
      {"/about", "/about.html", "text/html", true},
      {"/docs", "/docs/index.html", "text/html", true},
      {"/docs/", "/docs/index.html", "text/html", true},
      {"/main%2Ejs", "/main.js", "text/javascript", false},
      {"/styles.css", "/styles.css", "text/css", false},
      {"/flags/gb.svg", "/flags/gb.svg", "image/svg+xml", false},
      // Misses fall back to the page itself, typed by what is actually sent.
      {"/flags/zz.svg", "/index.html", "text/html", true},
      {"/flags/GB.svg", "/index.html", "text/html", true},
      {"/Index.html", "/index.html", "text/html", true},
      {"/../../etc/passwd", "/index.html", "text/html", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::optional<ServedAsset> served = serve_asset(fixture_assets(), c.path, kPolicy);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->key, c.key);
    EXPECT_EQ(served->content_type, c.type);
    EXPECT_EQ(served->body, *fixture_assets().get(c.key));
    // Only the HTML responses carry a policy; scripts, styles and images get none.
    EXPECT_EQ(served->content_security_policy.has_value(), c.policy);
  }
}

// The configured policy's trailing ";" yields no empty directive. script-src gets 'self' and then
// the hashes in script_hashes order, followed by the four closing directives.
TEST(ServeAsset, PolicyCarriesThePageHashes) {
  const std::optional<ServedAsset> served =
      serve_asset(fixture_assets(), "/scripts.html", "default-src 'self'; img-src data:;");
  ASSERT_TRUE(served && served->content_security_policy);
  std::string expected = "default-src 'self'; img-src data:; script-src 'self'";
  for (std::string_view h : fixture_assets().script_hashes("/scripts.html")) {
    expected += ' ';
    expected += h;
  }
  expected += "; base-uri 'none'; form-action 'none'; frame-src 'none'; object-src 'none'";
  EXPECT_EQ(*served->content_security_policy, expected);
}

TEST(ServeAsset, NothingWhenEvenThePageIsMissing) {
  // An empty table is valid because no keys can be out of order, but it lacks "/index.html", so
  // even the fallback finds nothing.
  const AssetTable empty({}, {}, {}, "");
  EXPECT_FALSE(serve_asset(empty, "/", "default-src 'self'"));
  EXPECT_FALSE(serve_asset(empty, "/main.js", "default-src 'self'"));
}

}  // namespace
}  // namespace quistral::platform
