#pragma once
// The part of a process table that is the same on every platform: entries kept sorted by pid from
// one refresh to the next, each beside the platform's own record of its process (Record), and
// refresh() as the one front over the platform's walk of the system's list (scan()).
//
// For every process it lists, scan() either finds the entry the table holds (known(), when the
// record says it is still the same process) and updates what changes, or adds a new one (add()).
// An entry that no scan call kept goes with its record; a reused pid thus gets a new entry. A
// refresh that meets only known processes allocates nothing.

#include <algorithm>
#include <numeric>
#include <utility>
#include <vector>

#include "os/process_table.h"

namespace durvo::os {

template <class Record>
class ProcessTableBase : public ProcessTable {
 public:
  void refresh() final {
    for (auto& s : slots_) s.seen = false;
    fresh_.clear();
    if (!scan()) return;
    drop_unseen();
    if (!fresh_.empty()) add_fresh();
  }

  std::span<const ProcessEntry> entries() const final { return entries_; }

  const ProcessEntry* find(std::uint32_t pid) const final {
    const auto it = lower_bound(pid);
    return it != entries_.end() && it->pid == pid ? &*it : nullptr;
  }

 protected:
  struct Known {
    ProcessEntry* entry = nullptr;
    Record* record = nullptr;
    explicit operator bool() const { return entry != nullptr; }
  };
  struct Fresh {
    ProcessEntry entry;
    Record record;
  };

  // The entry of pid and its record when the table holds one and same(const Record&) says it is
  // still that process; it then stays. Empty otherwise.
  template <class Same>
  Known known(std::uint32_t pid, Same same) {
    const auto i = static_cast<std::size_t>(lower_bound(pid) - entries_.begin());
    if (i == entries_.size() || entries_[i].pid != pid || !same(std::as_const(slots_[i].record))) return {};
    slots_[i].seen = true;
    return {&entries_[i], &slots_[i].record};
  }

  // A process the table does not hold: the caller fills in the rest of the entry and the record.
  Fresh& add(std::uint32_t pid) {
    Fresh& n = fresh_.emplace_back();
    n.entry.pid = pid;
    return n;
  }

 private:
  struct Slot {
    Record record;
    bool seen = false;
  };

  // Walks the system's processes once, calling known() and add(). False: the list could not be
  // read, and the table keeps what it had.
  virtual bool scan() = 0;

  std::vector<ProcessEntry>::const_iterator lower_bound(std::uint32_t pid) const {
    return std::lower_bound(entries_.begin(), entries_.end(), pid,
                            [](const ProcessEntry& e, std::uint32_t p) { return e.pid < p; });
  }

  // In order, without allocating; a record that goes releases what it holds.
  void drop_unseen() {
    std::size_t out = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (!slots_[i].seen) continue;
      if (out != i) {
        entries_[out] = std::move(entries_[i]);
        slots_[out] = std::move(slots_[i]);
      }
      ++out;
    }
    entries_.resize(out);
    slots_.resize(out);
  }

  // Only a refresh that found new processes gets here, so only such a refresh allocates.
  void add_fresh() {
    for (auto& n : fresh_) {
      entries_.push_back(std::move(n.entry));
      slots_.push_back({std::move(n.record)});
    }
    fresh_.clear();
    std::vector<std::size_t> order(entries_.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return entries_[a].pid < entries_[b].pid; });
    std::vector<ProcessEntry> sorted;
    std::vector<Slot> sorted_slots;
    sorted.reserve(order.size());
    sorted_slots.reserve(order.size());
    for (std::size_t i : order) {
      sorted.push_back(std::move(entries_[i]));
      sorted_slots.push_back(std::move(slots_[i]));
    }
    entries_ = std::move(sorted);
    slots_ = std::move(sorted_slots);
  }

  std::vector<ProcessEntry> entries_;  // sorted by pid
  std::vector<Slot> slots_;            // beside entries_
  std::vector<Fresh> fresh_;           // found by this refresh; kept for its capacity
};

}  // namespace durvo::os
