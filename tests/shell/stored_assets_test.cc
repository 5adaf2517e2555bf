#include "shell/stored_assets.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "config/app_config.h"
#include "shell/interface_assets.h"

namespace zel::shell {
const StoredAssetTable& fixture_assets();

namespace {

std::string script_hash_of(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  unsigned char text[45];
  EVP_EncodeBlock(text, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(text)) + "'";
}

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The script-src directive of a policy.
std::string script_src(const std::string& policy) {
  const auto at = policy.find("script-src");
  return policy.substr(at, policy.find(';', at) - at);
}

TEST(StoredAssetsTest, EveryFileDecodesToItsBytes) {
  const StoredAssets assets(fixture_assets());
  std::set<std::string> keys;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(ZEL_FIXTURE_UI)) {
    if (!entry.is_regular_file()) continue;
    const std::string key = "/" + entry.path().lexically_relative(ZEL_FIXTURE_UI).generic_string();
    keys.insert(key);
    EXPECT_EQ(assets.lookup(key), file_bytes(entry.path())) << key;
  }
  std::set<std::string> listed;
  for (const auto& [key, bytes] : assets.entries()) listed.insert(std::string(key));
  EXPECT_EQ(listed, keys);
  EXPECT_FALSE(assets.lookup("/not-stored.js"));
  EXPECT_FALSE(assets.lookup("/Index.html"));
}

TEST(StoredAssetsTest, RequestsFindTheirFileThroughTheFallbacks) {
  const StoredAssets assets(fixture_assets());
  struct Case {
    std::string_view request;
    std::string_view found;
    std::string_view type;
  };
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/app.js", "/app.js", "text/javascript"},
      {"/app.js/", "/app.js", "text/javascript"},
      {"/other", "/other.html", "text/html"},
      {"/sub", "/sub/index.html", "text/html"},
      {"/sub/", "/sub/index.html", "text/html"},
      {"/Index.html", "/index.html", "text/html"},
      {"/home/missing.jpg", "/index.html", "text/html"},
      {"/pic.png", "/pic.png", "image/png"},
      {"/font.woff2", "/font.woff2", "font/woff2"},
      {"/captions.vtt", "/captions.vtt", "text/vtt"},
  };
  const std::string policy = config::content_security_policy();
  for (const Case& c : cases) {
    const auto response = serve_asset(assets, c.request, policy);
    ASSERT_TRUE(response) << c.request;
    EXPECT_EQ(response->found_key, c.found) << c.request;
    EXPECT_EQ(response->content_type, c.type) << c.request;
    EXPECT_EQ(response->content_security_policy.has_value(), c.type == "text/html") << c.request;
  }
}

TEST(StoredAssetsTest, ThePagePolicyCarriesTheHashesOfTheScriptsItIsServedWith) {
  const StoredAssets assets(fixture_assets());
  const auto page = serve_asset(assets, "/", config::content_security_policy());
  const auto app = serve_asset(assets, "/app.js", "");
  ASSERT_TRUE(page && app);
  const std::string page_text = text_of(page->body);
  const auto open = page_text.find("<script>") + 8;
  const std::string inline_script = page_text.substr(open, page_text.find("</script>") - open);
  const std::string expected = "script-src 'self' " + script_hash_of(app->body) + " " +
                               script_hash_of({inline_script.begin(), inline_script.end()});
  EXPECT_EQ(script_src(*page->content_security_policy), expected);
  EXPECT_EQ(script_hash_of(app->body).size(), 53u);
  // A page without inline scripts adds only the global list.
  EXPECT_EQ(assets.script_hashes("/other.html"), std::vector<std::string_view>{script_hash_of(app->body)});
}

// The page document handed to the engine with the window's load carries its policy as the first
// element of its head; a document where that place is not plainly the start of the head (a
// comment, text or another element before it, or no head at all) gets none and goes the served way.
TEST(StoredAssetsTest, ThePagePolicyGoesFirstIntoTheHeadOrNowhere) {
  const std::string element = R"(<meta http-equiv="Content-Security-Policy" content="script-src 'self'">)";
  struct Case {
    std::string html;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"<!doctype html>\n<html lang=\"ru\">\n  <head>\n    <meta charset=\"UTF-8\" />",
       "<!doctype html>\n<html lang=\"ru\">\n  <head>" + element + "\n    <meta charset=\"UTF-8\" />"},
      {"  <HTML><HEAD profile=\"x\"><title>t</title></HEAD>",
       "  <HTML><HEAD profile=\"x\">" + element + "<title>t</title></HEAD>"},
      {"<head>", "<head>" + element},
      {"<html><header>no head</header></html>", std::nullopt},
      {"<!-- <head> --><html><head>", std::nullopt},
      {"<html>text<head>", std::nullopt},
      {"<html><script>x()</script><head>", std::nullopt},
      {"<html><body>no head</body></html>", std::nullopt},
      {"<html><head", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto out = document_with_policy_element(bytes_of(c.html), "script-src 'self'");
    ASSERT_EQ(out.has_value(), c.expected.has_value()) << c.html;
    if (out) {
      EXPECT_EQ(text_of(*out), *c.expected) << c.html;
    }
  }
  // The policy stays one attribute value whatever it holds.
  const std::string page = "<html><head></head>";
  const auto quoted = document_with_policy_element(bytes_of(page), R"(a "b" <c> & d)");
  ASSERT_TRUE(quoted);
  EXPECT_EQ(text_of(*quoted),
            R"(<html><head><meta http-equiv="Content-Security-Policy" content="a &quot;b&quot; &lt;c&gt; &amp; d"></head>)");
}

TEST(StoredAssetsTest, TheInterfaceIsStoredWithItsScriptHashes) {
  const StoredAssets assets(interface_assets());
  const auto page = serve_asset(assets, "/", config::content_security_policy());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->found_key, "/index.html");
  std::string expected = "script-src 'self'";
  std::size_t scripts = 0;
  // The list is in the order of the file names.
  auto entries = assets.entries();
  std::sort(entries.begin(), entries.end());
  for (const auto& [key, bytes] : entries) {
    if (!key.ends_with(".js")) continue;
    ++scripts;
    expected += " " + script_hash_of(bytes);
  }
  EXPECT_GE(scripts, 2u);  // the pre-paint appearance script and the module script
  EXPECT_EQ(script_src(*page->content_security_policy), expected);
  EXPECT_TRUE(assets.lookup("/appearance.js"));
}

// The page's first script holds what its opening state draws. The error catalogue (every card's texts) is
// read only by views that come later: in the first script it would be parsed, and walked, before the first
// frame. Its entries are told by their "explanation" texts.
TEST(StoredAssetsTest, TheFirstScriptLeavesTheErrorCatalogueToTheLaterViews) {
  const StoredAssets assets(interface_assets());
  const auto page = assets.lookup("/index.html");
  ASSERT_TRUE(page);
  const std::string html = text_of(*page);
  // The page's module script (the classic one in the head is the appearance's).
  const std::string tag = "<script type=\"module\" crossorigin src=\"";
  const auto at = html.find(tag + "/assets/");
  ASSERT_NE(at, std::string::npos) << html;
  const auto start = at + tag.size();
  const std::string first_key = html.substr(start, html.find('"', start) - start);
  const auto first = assets.lookup(first_key);
  ASSERT_TRUE(first) << first_key;
  EXPECT_EQ(text_of(*first).find("explanation"), std::string::npos) << first_key;
  // The catalogue is stored all the same, in a script of its own that the first one asks for later.
  bool elsewhere = false;
  for (const auto& [key, bytes] : assets.entries())
    if (key.ends_with(".js") && key != first_key && text_of(bytes).find("explanation") != std::string::npos)
      elsewhere = text_of(*first).find(std::string(key.substr(key.rfind('/') + 1))) != std::string::npos;
  EXPECT_TRUE(elsewhere);
}

// Scripts are stored as ASCII, their other characters written as escapes: one byte above 0x7f makes the web engine
// hold and parse the whole script two bytes per character, which costs the first frame its time.
TEST(StoredAssetsTest, EveryScriptIsStoredAsAscii) {
  const StoredAssets assets(interface_assets());
  for (const auto& [key, bytes] : assets.entries()) {
    if (!key.ends_with(".js")) continue;
    const auto wide = std::find_if(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b > 0x7f; });
    EXPECT_EQ(wide, bytes.end()) << key << " has a byte above 0x7f at " << (wide - bytes.begin());
  }
}

TEST(StoredAssetsTest, ADamagedStreamIsAbsentAndEndsTheFallbacks) {
  static constexpr std::uint8_t kGarbage[] = {0x1b, 0xff, 0x00, 0x13, 0x37};
  static const AssetEntry kSlots[] = {{"/index.html", kGarbage, sizeof kGarbage}};
  static const AssetDisplacement kDisplacements[] = {{1, 0}};
  const StoredAssetTable table{kSlots, kDisplacements, 1, {}, {}};
  const StoredAssets assets(table);
  EXPECT_FALSE(assets.lookup("/index.html"));
  EXPECT_FALSE(serve_asset(assets, "/", ""));
  EXPECT_TRUE(assets.entries().empty());
}

TEST(StoredAssetsTest, ContentTypesComeFromTheBytesBeforeTheName) {
  using Bytes = std::vector<std::uint8_t>;
  const auto bytes = [](std::string_view text) { return Bytes(text.begin(), text.end()); };
  struct Case {
    Bytes content;
    std::string_view path;
    std::string_view type;
  };
  const Case cases[] = {
      {bytes("\x89PNG\r\n\x1a\nrest"), "/a.txt", "image/png"},
      {bytes("\xff\xd8\xff\xe0"), "/home/windranger.jpg", "image/jpeg"},
      {bytes(std::string_view("RIFF\x10\x00\x00\x00WEBPVP8 ", 16)), "/cover.webp", "image/webp"},
      {bytes(std::string_view("\x00\x01\x00\x00\x00\x10", 6)), "/onest.ttf", "font/ttf"},
      {bytes("wOF2rest"), "/x.bin", "font/woff2"},
      {bytes("body{}"), "/index.css", "text/css"},
      {bytes("export{}"), "/a.js", "text/javascript"},
      {bytes("WEBVTT"), "/captions.ru.vtt", "text/vtt"},
      {bytes("plain"), "/file.unknown", "text/html"},
      {bytes("plain"), "/no-extension", "text/html"},
  };
  for (const Case& c : cases) EXPECT_EQ(asset_content_type(c.content, c.path), c.type) << c.path;
}

}  // namespace
}  // namespace zel::shell
