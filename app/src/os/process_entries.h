#pragma once
// Bookkeeping shared by the platforms' process tables: entries sorted by pid, each with the
// platform's own record (Meta) at the same index.

#include <algorithm>
#include <numeric>
#include <vector>

#include "os/process_table.h"

namespace durvo::os {

inline std::vector<ProcessEntry>::const_iterator find_by_pid(const std::vector<ProcessEntry>& entries,
                                                             std::uint32_t pid) {
  return std::lower_bound(entries.begin(), entries.end(), pid,
                          [](const ProcessEntry& e, std::uint32_t p) { return e.pid < p; });
}

// Keeps the entries whose record says seen (drop(meta) is called for the others), in order.
template <class Meta, class Drop>
void keep_seen(std::vector<ProcessEntry>& entries, std::vector<Meta>& meta, Drop drop) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!meta[i].seen) {
      drop(meta[i]);
      continue;
    }
    if (out != i) {
      entries[out] = std::move(entries[i]);
      meta[out] = std::move(meta[i]);
    }
    ++out;
  }
  entries.resize(out);
  meta.resize(out);
}

// Adds the new processes (Fresh: {ProcessEntry entry; Meta meta;}) and sorts both lists by pid.
// Only a refresh that found new processes gets here, so only such a refresh allocates.
template <class Meta, class Fresh>
void add_fresh(std::vector<ProcessEntry>& entries, std::vector<Meta>& meta, std::vector<Fresh>& fresh) {
  for (auto& n : fresh) {
    entries.push_back(std::move(n.entry));
    meta.push_back(std::move(n.meta));
  }
  fresh.clear();
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return entries[a].pid < entries[b].pid; });
  std::vector<ProcessEntry> sorted;
  std::vector<Meta> sorted_meta;
  sorted.reserve(order.size());
  sorted_meta.reserve(order.size());
  for (std::size_t i : order) {
    sorted.push_back(std::move(entries[i]));
    sorted_meta.push_back(std::move(meta[i]));
  }
  entries = std::move(sorted);
  meta = std::move(sorted_meta);
}

}  // namespace durvo::os
