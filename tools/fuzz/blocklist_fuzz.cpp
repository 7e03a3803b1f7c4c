// libFuzzer target for the blocklist text the program reads: list bodies as downloads bring them,
// and the category cache files. The quick cache-file reader must agree with the strict one on
// every input (same verdict, same names), what the strict reader takes must survive being written
// and read again, and parsing a list must be idempotent: the names it gives, listed one a line,
// parse to the same names.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dns/blocklists.h"
#include "dns/domain_set.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool same(const durvo::CachedList& a, const durvo::CachedList& b) {
  return a.updated == b.updated && a.domains.size() == b.domains.size() && a.domains == b.domains;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::optional<durvo::CachedList> quick = durvo::read_cached_list_compact(text);
  const durvo::Result<durvo::CachedList> strict = durvo::read_cached_list_general(text);
  if (quick) check(strict.ok() && same(*quick, strict.value()));
  const durvo::Result<durvo::CachedList> either = durvo::read_cached_list(text);
  check(either.ok() == strict.ok());
  if (strict) {
    check(same(either.value(), strict.value()));
    const std::string again = durvo::write_cached_list_json(strict->updated, strict->domains);
    const std::optional<durvo::CachedList> back = durvo::read_cached_list_compact(again);
    check(back && same(*back, strict.value()));
  }

  const durvo::DomainSet parsed = durvo::parse_blocklist(text);
  std::string listed;
  for (std::string_view name : parsed) {
    check(!name.empty());
    listed.append("0.0.0.0 ").append(name).push_back('\n');  // a bare "!name" line would be a comment
  }
  check(durvo::parse_blocklist(listed) == parsed);
  return 0;
}
