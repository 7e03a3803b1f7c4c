#pragma once
// The page's files, compressed with Brotli into the program at build time and looked up through a
// perfect hash, with the content security policy that goes with each HTML file; both window
// shells serve them from here.

#include <cstdint>
#include <functional>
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

// One answer of the page's origin.
struct ServedFile {
  int status = 200;  // 404: no such file; 500: the stored file could not be read
  std::string content_type;
  std::string body;
  std::string content_security_policy;  // sent as a header when not empty
};
using PageSource = std::function<ServedFile(std::string_view path)>;

// The HTTP reason phrase for the statuses above.
const char* status_text(int status);

// The embedded page table, with the security policy for HTML files.
PageSource embedded_pages(std::string vendor_origin);

// For an HTML file: "default-src 'self'; img-src ...; style-src ...; script-src 'self' 'sha256-...'
// ...; connect-src ..." with the script hashes of the page's script files sorted by path.
std::string content_security_policy(std::string_view html_path, std::string_view vendor_origin);

}  // namespace durvo::shell
