// The page files are served only by the Linux web view; the Windows build has no page table.
#if !defined(_WIN32)

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "shell/pages/pages.h"

namespace durvo {
namespace {

namespace fs = std::filesystem;

// The page's source folder, which the table is generated from: src/ at the top of the tree.
fs::path page_folder() { return fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path() / "src"; }

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// {key, bytes} of every file below the source folder, sorted by key, as the generator takes them.
std::vector<std::pair<std::string, std::string>> source_files() {
  std::vector<std::pair<std::string, std::string>> files;
  if (!fs::is_directory(page_folder())) return files;
  for (auto it = fs::recursive_directory_iterator(page_folder()); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename().string().starts_with(".")) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    files.emplace_back("/" + fs::relative(it->path(), page_folder()).generic_string(), read_file(it->path()));
  }
  std::sort(files.begin(), files.end());
  return files;
}

// A compact SHA-256 and Base64, to check the generator's script hashes independently.
std::string sha256(const std::string& message) {
  static constexpr std::array<std::uint32_t, 64> k = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
      0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
      0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
      0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
      0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
      0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
  std::array<std::uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::string m = message;
  std::uint64_t bits = std::uint64_t(message.size()) * 8;
  m += '\x80';
  while (m.size() % 64 != 56) m += '\0';
  for (int i = 7; i >= 0; --i) m += char(bits >> (i * 8));
  auto rotr = [](std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  for (std::size_t off = 0; off < m.size(); off += 64) {
    std::array<std::uint32_t, 64> w{};
    for (int i = 0; i < 16; ++i)
      for (int j = 0; j < 4; ++j) w[i] = (w[i] << 8) | std::uint8_t(m[off + i * 4 + j]);
    for (int i = 16; i < 64; ++i) {
      std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    auto v = h;
    for (int i = 0; i < 64; ++i) {
      std::uint32_t t1 = v[7] + (rotr(v[4], 6) ^ rotr(v[4], 11) ^ rotr(v[4], 25)) + ((v[4] & v[5]) ^ (~v[4] & v[6])) + k[i] + w[i];
      std::uint32_t t2 = (rotr(v[0], 2) ^ rotr(v[0], 13) ^ rotr(v[0], 22)) + ((v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]));
      v = {t1 + t2, v[0], v[1], v[2], v[3] + t1, v[4], v[5], v[6]};
    }
    for (int i = 0; i < 8; ++i) h[i] += v[i];
  }
  std::string digest;
  for (std::uint32_t x : h)
    for (int i = 3; i >= 0; --i) digest += char(x >> (i * 8));
  return digest;
}

std::string base64(const std::string& data) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < data.size(); i += 3) {
    std::uint32_t n = std::uint32_t(std::uint8_t(data[i])) << 16;
    if (i + 1 < data.size()) n |= std::uint32_t(std::uint8_t(data[i + 1])) << 8;
    if (i + 2 < data.size()) n |= std::uint8_t(data[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += i + 1 < data.size() ? alphabet[(n >> 6) & 63] : '=';
    out += i + 2 < data.size() ? alphabet[n & 63] : '=';
  }
  return out;
}

// A Brotli stream holding `data` in one uncompressed meta-block (window bits 16), then the last,
// empty meta-block.
std::vector<std::uint8_t> stored_brotli(const std::string& data) {
  // LSB first: WBITS=16 (0), ISLAST=0, MNIBBLES=5 (1), MLEN-1 (20 bits), ISUNCOMPRESSED=1.
  std::uint64_t bits = std::uint64_t(1) << 2 | std::uint64_t(data.size() - 1) << 4 | std::uint64_t(1) << 24;
  std::vector<std::uint8_t> out;
  for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(bits >> (8 * i)));
  out.insert(out.end(), data.begin(), data.end());
  out.push_back(0x03);  // ISLAST=1, ISLASTEMPTY=1
  return out;
}

// An HTML file as the build writes it: the build's vendor origin in its vendor-origin meta.
std::string with_vendor_origin(std::string html) {
  const std::string open = "<meta name=\"vendor-origin\" content=\"";
  if (auto at = html.find(open); at != std::string::npos) {
    at += open.size();
    html.replace(at, html.find('"', at) - at, DURVO_VENDOR_ORIGIN);
  }
  return html;
}

TEST(Pages, EveryPageFileIsServedAsItsSourceBytes) {
  auto files = source_files();
  for (const auto& [key, bytes] : files) {
    auto page = shell::find_page(key);
    ASSERT_TRUE(page) << key;
    EXPECT_EQ(page->path, key);
    auto served = shell::read_page(*page);
    ASSERT_TRUE(served.ok()) << key << ": " << served.error();
    EXPECT_TRUE(served.value() == (key.ends_with(".html") ? with_vendor_origin(bytes) : bytes)) << key;
    // The page's modules too, in their folders: both web views refuse a module of another type.
    if (key.ends_with(".js")) {
      EXPECT_EQ(page->content_type, "text/javascript; charset=utf-8") << key;
    }
  }
  const std::pair<const char*, const char*> types[] = {{"/assets/logo.png", "image/png"},
                                                       {"/index.html", "text/html; charset=utf-8"},
                                                       {"/main.js", "text/javascript; charset=utf-8"},
                                                       {"/styles.css", "text/css; charset=utf-8"}};
  for (auto [key, type] : types) {
    if (auto page = shell::find_page(key)) {
      EXPECT_EQ(page->content_type, type) << key;
    }
  }
}

TEST(Pages, TheRootIsTheStartPageAndOtherPathsMustMatchExactly) {
  auto root = shell::find_page("/");
  auto index = shell::find_page("/index.html");
  ASSERT_EQ(root.has_value(), index.has_value());
  if (root) {
    EXPECT_EQ(root->path, "/index.html");
  }
  EXPECT_EQ(index.has_value(), fs::exists(page_folder() / "index.html"));

  for (const char* path : {"", "/nothing.html", "assets/logo.png", "/assets/logo.png/", "/ASSETS/LOGO.PNG",
                           "/assets", "//assets/logo.png", "/assets/logo.pn", "/assets/logo.png?x=1"})
    EXPECT_FALSE(shell::find_page(path)) << path;
}

TEST(Pages, DecodingCopesWithLargeFilesAndReportsDamagedOnes) {
  std::string big(200000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + i / 251);
  auto stream = stored_brotli(big);
  auto served = shell::read_page({"/big.bin", "application/octet-stream", stream});
  ASSERT_TRUE(served.ok()) << served.error();
  EXPECT_TRUE(served.value() == big);

  auto truncated = stream;
  truncated.resize(truncated.size() / 2);
  std::vector<std::uint8_t> trailing = stream;
  trailing.push_back(0);
  std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff, 0x00, 0x12};
  for (const auto* bad : {&truncated, &trailing, &garbage}) {
    auto r = shell::read_page({"/big.bin", "application/octet-stream", *bad});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("The page file /big.bin is damaged: ")) << r.error();
  }
}

TEST(Pages, SecurityPolicyNamesEveryScriptByTheHashOfItsServedBytes) {
  ASSERT_EQ(base64(sha256("abc")), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
  std::string hashes;
  for (const auto& [key, bytes] : source_files()) {
    if (!key.ends_with(".js")) continue;
    auto served = shell::read_page(*shell::find_page(key));
    ASSERT_TRUE(served.ok());
    hashes += " 'sha256-" + base64(sha256(served.value())) + "'";
  }
  EXPECT_EQ(shell::content_security_policy("/index.html", "https://durvo.app"),
            "default-src 'self'; img-src 'self' https://durvo.app data:; "
            "style-src 'self' 'unsafe-inline'; script-src 'self'" + hashes +
            "; connect-src 'self' https://durvo.app");
}

}  // namespace
}  // namespace durvo

#endif
