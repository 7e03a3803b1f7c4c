#pragma once
// A compact hash set of names for the blocker's lists (a million names and more).
//
// The names sit one after another in a single byte pool, each behind its length; an open-address
// table of 64-bit slots (a few hash bits and the pool offset) finds them. A name costs its bytes
// plus about eleven, against well over a hundred for a node-based set of strings, and building or
// copying the set allocates a handful of blocks, not two per name. Lookups take string views, so
// the request handler tests slices of the query name without building strings. Iteration follows
// the insertion order. There is no erase: lists are only ever rebuilt.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

namespace durvo {

class DomainSet {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    const_iterator() = default;
    std::string_view operator*() const;
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const const_iterator& o) const { return at_ == o.at_; }

   private:
    friend class DomainSet;
    explicit const_iterator(const char* at) : at_(at) {}
    const char* at_ = nullptr;
  };
  using iterator = const_iterator;
  using value_type = std::string_view;
  using size_type = std::size_t;

  DomainSet() = default;
  DomainSet(std::initializer_list<std::string_view> names);
  DomainSet& operator=(std::initializer_list<std::string_view> names);

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const_iterator begin() const;
  const_iterator end() const;

  // false in .second when the name was there already.
  std::pair<const_iterator, bool> insert(std::string_view name);
  std::pair<const_iterator, bool> emplace(std::string_view name) { return insert(name); }
  // For bulk loads: hash a name early and prefetch its slot, then insert it a few names later
  // with that hash, so that the memory waits of successive inserts overlap.
  static std::uint64_t hash(std::string_view name);
  void prefetch(std::uint64_t hash) const;
  std::pair<const_iterator, bool> insert(std::string_view name, std::uint64_t hash);  // hash: hash(name)
  bool contains(std::string_view name) const { return find_offset(name) != kNone; }
  std::size_t count(std::string_view name) const { return contains(name) ? 1 : 0; }
  const_iterator find(std::string_view name) const;

  // Room for `names` names taking `pool_bytes` of pool in all (a name takes its length plus one,
  // for names under 128 bytes), so that filling the set does not regrow it.
  void reserve(std::size_t names, std::size_t pool_bytes = 0);
  std::size_t pool_bytes() const { return pool_.size(); }
  void clear();  // keeps the storage for a refill of similar size
  void shrink_to_fit();
  void swap(DomainSet& other) noexcept;
  std::size_t memory_bytes() const;  // storage held, for the benchmark's figures

  friend bool operator==(const DomainSet& a, const DomainSet& b);  // the same names

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t find_offset(std::string_view name) const;
  void rehash(std::size_t slot_count);

  std::vector<char> pool_;             // per name: its length (7 bits a byte), then its bytes
  std::vector<std::uint64_t> slots_;   // 0: empty; else hash tag << 40 | (pool offset + 1)
  std::size_t count_ = 0;
};

inline void swap(DomainSet& a, DomainSet& b) noexcept { a.swap(b); }

}  // namespace durvo
