/*
 * Serves the page files that are compiled into the program. A request path is looked up in the
 * generated table by a two-level perfect hash, the file's Brotli data is decompressed in chunks,
 * and HTML answers get a security policy. That policy names the shared script hashes and the
 * file's own inline-script hashes.
 */
#include "shell/pages/pages.h"

#include <array>
#include <cstddef>
#include <cstdio>

#include <brotli/decode.h>

namespace durvo::shell {
namespace {

struct PageEntry {
  std::string_view path;
  std::string_view content_type;
  std::span<const std::uint8_t> brotli;
  std::span<const std::string_view> inline_script_hashes;
};

#include "pages_table.inc"

// Must stay identical to page_hash in tools/gen_pages.py.
constexpr std::uint64_t page_hash(std::string_view key, std::uint64_t seed) {
  // The key is seeded, its bytes are folded in, and the bits are mixed by shifts and multiplies.
  // The table was laid out with this exact hash, so any change here makes lookups miss.
  std::uint64_t h = 0xCBF29CE484222325ull ^ (seed * 0x9E3779B97F4A7C15ull);
  for (char c : key) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 0x100000001B3ull;
  }
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return h;
}

const PageEntry* find_entry(std::string_view path) {
  if (path == "/") path = "/index.html";
  // With an empty table the modulo below would divide by zero, so this case is cut off at compile
  // time.
  if constexpr (kPageSlots.empty()) {
    return nullptr;
  } else {
    // The first hash chooses a displacement, and the second hash, seeded with that displacement,
    // chooses the slot. An unknown path still lands on some slot, which is why the stored path is
    // compared.
    std::uint32_t d = kPageDisplacements[page_hash(path, kPageHashSeed) % kPageDisplacements.size()];
    const PageEntry& e = kPageSlots[page_hash(path, kPageHashSeed + 1 + d) % kPageSlots.size()];
    return e.path == path ? &e : nullptr;
  }
}

}  // namespace

std::optional<PageFile> find_page(std::string_view path) {
  const PageEntry* e = find_entry(path);
  if (!e) return std::nullopt;
  return PageFile{e->path, e->content_type, e->brotli};
}

Result<std::string> read_page(const PageFile& file) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return Error{"Out of memory while reading the page file " + std::string(file.path) + "."};

  std::string out;
  const std::uint8_t* next_in = file.brotli.data();
  std::size_t avail_in = file.brotli.size();
  std::array<std::uint8_t, 64 * 1024> buffer;
  BrotliDecoderResult r;
  // Each pass fills at most the 64 KiB buffer and appends what was produced. The loop repeats
  // while the decoder needs more room, so a file of any size is read in pieces.
  do {
    std::uint8_t* next_out = buffer.data();
    std::size_t avail_out = buffer.size();
    r = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);

  std::string problem;
  if (r == BROTLI_DECODER_RESULT_ERROR) {
    problem = BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state));
  } else if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
    problem = "the data ends too early";
  } else if (avail_in != 0) {
    problem = "data follows the end of the stream";
  }
  // The decoder is freed before the error check, so both the success and failure paths release it.
  BrotliDecoderDestroyInstance(state);
  if (!problem.empty()) return Error{"The page file " + std::string(file.path) + " is damaged: " + problem + "."};
  return out;
}

std::string content_security_policy(std::string_view html_path, std::string_view vendor_origin) {
  std::string vendor = vendor_origin.empty() ? std::string() : " " + std::string(vendor_origin);
  // Only origins the shells serve: no asset or call origins of their own (the page's files are
  // 'self', its calls go through the message channel), so a request that slips past the shell's
  // interception never reaches whatever listens on the loopback ports.
  std::string csp = "default-src 'self'; img-src 'self'" + vendor +
                    " data:; style-src 'self' 'unsafe-inline'; script-src 'self'";
  for (std::string_view h : kScriptHashes) (csp += ' ') += h;
  // An HTML path that is not in the table gets only the shared script hashes.
  if (const PageEntry* e = find_entry(html_path))
    for (std::string_view h : e->inline_script_hashes) (csp += ' ') += h;
  csp += "; connect-src 'self'" + vendor;
  return csp;
}

const char* status_text(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    // Any status other than 200, 404 and 500 reads as "Error".
    default: return "Error";
  }
}

PageSource embedded_pages(std::string vendor_origin) {
  // The vendor origin is moved into the source, so each answer builds its policy from this copy.
  return [vendor = std::move(vendor_origin)](std::string_view path) {
    ServedFile out;
    auto file = find_page(path);
    if (!file) {
      out.status = 404;
      return out;
    }
    auto body = read_page(*file);
    // The reason is logged only to stderr. The page sees a bare 500 with an empty body.
    if (!body) {
      std::fprintf(stderr, "durvo Vorle: the page file %.*s could not be read: %s\n",
                   static_cast<int>(file->path.size()), file->path.data(), body.error().c_str());
      out.status = 500;
      return out;
    }
    out.content_type = file->content_type;
    out.body = std::move(*body);
    // Only HTML files get a policy. Other types leave it empty, so no header is sent for them.
    if (out.content_type.starts_with("text/html")) out.content_security_policy = content_security_policy(file->path, vendor);
    return out;
  };
}

}  // namespace durvo::shell
