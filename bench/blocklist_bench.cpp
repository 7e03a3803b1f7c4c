// Blocklist parse, cache and blocked-set figures for a generated hosts-format list.
//   blocklist_bench [names=1000000] [rounds=3]
// Prints the best of `rounds` for each step and the memory of the blocked set per name, and the
// same for a node-based std::unordered_set<std::string> of the names, for comparison.
//   blocklist_bench --load CACHE_FILE
// Reads one category cache file as a start does, in a fresh process: its time and the resident
// memory (VmRSS) before and after; then the memory while the blocked set switches between the
// union of six categories and one.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "dns/blocklists.h"
#include "dns/blocker.h"
#include "os/files.h"

namespace {

using Clock = std::chrono::steady_clock;

// A list shaped like the public ones: a comment header, then "0.0.0.0 <name>" lines of 2 to 4
// labels, about 24 bytes a name.
std::string make_list(std::size_t count, std::size_t& bytes_of_names) {
  std::mt19937_64 rng(20240611);
  std::uniform_int_distribution<int> label_len(3, 10), labels(2, 4), letter(0, 35);
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  static constexpr const char* kTlds[] = {"com", "net", "org", "io", "info", "xyz", "ru", "de"};
  std::string body = "# Title: generated list\n# Version: 1\n#\n";
  body.reserve(count * 34);
  bytes_of_names = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::string name;
    const int n = labels(rng);
    for (int l = 0; l < n - 1; ++l) {
      const int len = label_len(rng);
      for (int k = 0; k < len; ++k) name.push_back(kChars[letter(rng)]);
      name.push_back('.');
    }
    name += std::to_string(i);  // unique without a lookup
    name.push_back('.');
    name += kTlds[i % std::size(kTlds)];
    bytes_of_names += name.size();
    body += "0.0.0.0 ";
    body += name;
    body += '\n';
  }
  return body;
}

std::size_t heap_in_use() {
#if defined(__GLIBC__)
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
#else
  return 0;
#endif
}

// The first round meets fresh memory (page faults included), later ones reuse freed memory.
struct Timing {
  double first = 0;
  double best = 1e300;
};

template <class F>
Timing time_ms(int rounds, F&& f) {
  Timing t;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    f();
    const auto t1 = Clock::now();
    const double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    if (r == 0) t.first = ms;
    t.best = std::min(t.best, ms);
  }
  return t;
}

void report(const char* what, Timing t, const char* extra = "") {
  std::printf("%-26s first %8.1f ms, best %8.1f ms%s\n", what, t.first, t.best, extra);
}

// Resident memory in kB from /proc/self/status; -1 where there is none (not Linux).
long rss_kb() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::string_view(line).starts_with("VmRSS:")) kb = std::strtol(line + 6, nullptr, 10);
  }
  std::fclose(f);
  return kb;
}

long huge_kb() {
  std::FILE* f = std::fopen("/proc/self/smaps_rollup", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::string_view(line).starts_with("AnonHugePages:")) kb = std::strtol(line + 14, nullptr, 10);
  }
  std::fclose(f);
  return kb;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Every category on: the names dealt round-robin into the six categories; returns their keys.
std::vector<std::string> deal_into_six(const durvo::DomainSet& names, durvo::DnsState& state) {
  std::vector<std::string> keys(durvo::kCategoryKeys.begin(), durvo::kCategoryKeys.end());
  std::vector<durvo::DomainSet> parts(keys.size());
  std::size_t k = 0;
  for (std::string_view name : names) parts[k++ % parts.size()].insert(name);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    parts[i].shrink_to_fit();
    state.lists[keys[i]].domains.swap(parts[i]);
  }
  return keys;
}

int load_cache_file(const char* path) {
  const long rss_start = rss_kb();
  const auto t0 = Clock::now();
  std::optional<durvo::CachedList> list = durvo::read_cached_list_file(durvo::os::path_from_utf8(path));
  const double load_ms = ms_since(t0);
  if (!list) {
    std::fprintf(stderr, "%s: not a readable cache file\n", path);
    return 1;
  }
  const long rss_loaded = rss_kb();
  std::printf("read cache file: %.1f ms, %zu names, set %.1f MB\n", load_ms, list->domains.size(),
              list->domains.memory_bytes() / 1e6);
  std::printf("VmRSS kB: at start %ld, loaded %ld (+%ld); in large pages %ld\n", rss_start, rss_loaded,
              rss_loaded - rss_start, huge_kb());

  // Switching between the whole list and six categories of it: each union that is replaced must
  // leave memory, not stay resident in the heap.
  durvo::DnsState state;
  const std::vector<std::string> keys = deal_into_six(list->domains, state);
  std::printf("VmRSS kB with six categories too: %ld; then", rss_kb());
  for (int round = 0; round < 3; ++round) {
    durvo::rebuild_blocked_set(state, keys);
    const long six = rss_kb();
    durvo::rebuild_blocked_set(state, {"ads"});
    std::printf(" union %ld, one %ld;", six, rss_kb());
  }
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--load") return load_cache_file(argv[2]);
  const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;

  std::size_t name_bytes = 0;
  const std::string body = make_list(count, name_bytes);
  std::printf("list: %zu names, %.1f MB of text, %.1f bytes a name\n", count, body.size() / 1e6,
              double(name_bytes) / double(count));

  durvo::DomainSet parsed;
  const Timing parse = time_ms(rounds, [&] { parsed = durvo::parse_blocklist(body); });
  if (parsed.size() != count) {
    std::fprintf(stderr, "parsed %zu names, expected %zu\n", parsed.size(), count);
    return 1;
  }
  report("parse list text:", parse);

  std::string cache;
  const Timing write = time_ms(rounds, [&] { cache = durvo::write_cached_list_json(1700000000, parsed); });
  report("write cache JSON:", write);
  std::printf("  cache file: %.1f MB\n", cache.size() / 1e6);

  std::size_t read_count = 0;
  const Timing read = time_ms(rounds, [&] {
    auto list = durvo::read_cached_list(cache);
    read_count = list ? list->domains.size() : 0;
  });
  if (read_count != count) {
    std::fprintf(stderr, "cache read gave %zu names\n", read_count);
    return 1;
  }
  report("read cache JSON:", read);

  durvo::DnsState state;
  state.lists["ads"].domains = parsed;
  state.lists["trackers"].domains = durvo::parse_blocklist("0.0.0.0 one.example\n0.0.0.0 two.example\n");
  report("rebuild blocked set (1):", time_ms(rounds, [&] { durvo::rebuild_blocked_set(state, {"ads"}); }));
  {
    std::shared_lock lock(state.blocked_domains->mu);
    std::printf("  shares the category's storage: %s\n",
                state.blocked_domains->names.shares_storage_with(state.lists["ads"].domains) ? "yes" : "no");
  }
  report("rebuild blocked set (2):",
         time_ms(rounds, [&] { durvo::rebuild_blocked_set(state, {"ads", "trackers"}); }));

  {
    std::shared_lock lock(state.blocked_domains->mu);
    const std::size_t bytes = state.blocked_domains->names.memory_bytes();
    std::printf("blocked set memory:        %.1f MB, %.1f bytes a name (names alone %.1f)\n", bytes / 1e6,
                double(bytes) / double(count), double(name_bytes) / double(count));
  }

  // Every category on: the union of six categories.
  {
    durvo::DnsState six;
    const std::vector<std::string> keys = deal_into_six(parsed, six);
    report("rebuild blocked set (6):", time_ms(rounds, [&] { durvo::rebuild_blocked_set(six, keys); }));
    std::shared_lock lock(six.blocked_domains->mu);
    std::printf("  union of six: %zu names, %.1f bytes a name\n", six.blocked_domains->names.size(),
                double(six.blocked_domains->names.memory_bytes()) / double(count));
  }

  // The request handler's test: one lookup per label of the query name, most of them misses.
  {
    std::vector<std::string> present, absent;
    std::mt19937_64 pick(7);
    std::vector<std::string_view> all(parsed.begin(), parsed.end());
    for (int i = 0; i < 200000; ++i) {
      const std::string_view n = all[pick() % all.size()];
      present.emplace_back(n);
      absent.push_back(std::string(n) + "x");
    }
    std::shared_lock lock(state.blocked_domains->mu);
    const durvo::DomainSet& set = state.blocked_domains->names;
    std::size_t found = 0;
    const Timing hits = time_ms(rounds, [&] {
      for (const std::string& n : present) found += set.contains(n);
    });
    const Timing misses = time_ms(rounds, [&] {
      for (const std::string& n : absent) found += set.contains(n);
    });
    if (found != present.size() * static_cast<std::size_t>(rounds)) {
      std::fprintf(stderr, "lookups found %zu\n", found);
      return 1;
    }
    std::printf("lookup, name present:      best %6.1f ns\n", hits.best * 1e6 / double(present.size()));
    std::printf("lookup, name absent:       best %6.1f ns\n", misses.best * 1e6 / double(absent.size()));
  }

  // The general reader, which takes any valid form.
  const Timing read_general = time_ms(rounds, [&] {
    auto list = durvo::read_cached_list_general(cache);
    read_count = list ? list->domains.size() : 0;
  });
  if (read_count != count) {
    std::fprintf(stderr, "general cache read gave %zu names\n", read_count);
    return 1;
  }
  report("read cache JSON, general:", read_general);
  {
    std::unordered_set<std::string>* nodes = nullptr;
    const std::size_t before = heap_in_use();
    const Timing insert = time_ms(1, [&] {
      nodes = new std::unordered_set<std::string>();
      for (std::string_view name : parsed) nodes->emplace(name);
    });
    const std::size_t after = heap_in_use();
    report("node set, same names:", insert);
    if (before != 0) std::printf("node set memory:           %.1f bytes a name\n", double(after - before) / double(count));
    delete nodes;
  }
  return 0;
}
