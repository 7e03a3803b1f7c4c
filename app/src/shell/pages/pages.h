#pragma once
// The page's files, compressed with Brotli into the program at build time and looked up through a
// perfect hash, with the content security policy that goes with each HTML file.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/errors.h"

namespace durvo::shell {

struct PageFile {
  std::string_view path;          // "/index.html"
  std::string_view content_type;  // "text/html; charset=utf-8"
  std::span<const std::uint8_t> brotli;
};

// The file for a request path ("/" is the start page "/index.html"); none when there is none.
std::optional<PageFile> find_page(std::string_view path);
Result<std::string> read_page(const PageFile& file);  // the decompressed bytes

// For an HTML file: "default-src 'self'; img-src ...; style-src ...; script-src 'self' 'sha256-...'
// ...; connect-src ..." with the script hashes of the page's script files sorted by path.
std::string content_security_policy(std::string_view html_path, std::string_view vendor_origin);

}  // namespace durvo::shell
