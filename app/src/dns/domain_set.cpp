#include "dns/domain_set.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace durvo {

namespace {

constexpr unsigned kOffsetBits = 40;
constexpr std::uint64_t kOffsetMask = (std::uint64_t{1} << kOffsetBits) - 1;
constexpr std::uint64_t kTagMask = (std::uint64_t{1} << (64 - kOffsetBits)) - 1;

// At most 7 names in 10 slots: linear probing stays within a cache line or two per lookup.
std::size_t slots_for(std::size_t names) { return names == 0 ? 0 : std::max<std::size_t>(16, names / 7 * 10 + 10); }

inline std::uint64_t hash_of(std::string_view name) { return std::hash<std::string_view>{}(name); }

// A slot index in [0, n) from the hash's high bits, without a division.
inline std::size_t index_of(std::uint64_t h, std::size_t n) {
#if defined(__SIZEOF_INT128__)
  return static_cast<std::size_t>((static_cast<unsigned __int128>(h) * n) >> 64);
#else
  return static_cast<std::size_t>(h % n);
#endif
}

inline std::uint64_t tag_of(std::uint64_t h) { return h & kTagMask; }

// The name stored at p: its length in 7-bit groups, low group first, then its bytes.
inline std::string_view name_at(const char* p, const char** next = nullptr) {
  std::size_t len = 0;
  unsigned shift = 0;
  unsigned char b;
  do {
    b = static_cast<unsigned char>(*p++);
    len |= static_cast<std::size_t>(b & 0x7F) << shift;
    shift += 7;
  } while (b & 0x80);
  if (next) *next = p + len;
  return {p, len};
}

void append_name(std::vector<char>& pool, std::string_view name) {
  std::size_t len = name.size();
  do {
    const auto low = static_cast<unsigned char>(len & 0x7F);
    len >>= 7;
    pool.push_back(static_cast<char>(len ? (low | 0x80) : low));
  } while (len);
  pool.insert(pool.end(), name.begin(), name.end());
}

}  // namespace

std::string_view DomainSet::const_iterator::operator*() const { return name_at(at_); }

DomainSet::const_iterator& DomainSet::const_iterator::operator++() {
  name_at(at_, &at_);
  return *this;
}

DomainSet::DomainSet(std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) insert(n);
}

DomainSet& DomainSet::operator=(std::initializer_list<std::string_view> names) {
  clear();
  for (std::string_view n : names) insert(n);
  return *this;
}

DomainSet::const_iterator DomainSet::begin() const { return const_iterator(pool_.data()); }

DomainSet::const_iterator DomainSet::end() const { return const_iterator(pool_.data() + pool_.size()); }

std::size_t DomainSet::find_offset(std::string_view name) const {
  const std::size_t n = slots_.size();
  if (count_ == 0) return kNone;
  const std::uint64_t h = hash_of(name);
  const std::uint64_t tag = tag_of(h);
  for (std::size_t i = index_of(h, n);; i = i + 1 == n ? 0 : i + 1) {
    const std::uint64_t s = slots_[i];
    if (s == 0) return kNone;
    if ((s >> kOffsetBits) != tag) continue;
    const std::size_t off = static_cast<std::size_t>((s & kOffsetMask) - 1);
    if (name_at(pool_.data() + off) == name) return off;
  }
}

DomainSet::const_iterator DomainSet::find(std::string_view name) const {
  const std::size_t off = find_offset(name);
  return off == kNone ? end() : const_iterator(pool_.data() + off);
}

std::uint64_t DomainSet::hash(std::string_view name) { return hash_of(name); }

void DomainSet::prefetch(std::uint64_t h) const {
#if defined(__GNUC__)
  if (!slots_.empty()) __builtin_prefetch(&slots_[index_of(h, slots_.size())], 1);
#else
  (void)h;
#endif
}

std::pair<DomainSet::const_iterator, bool> DomainSet::insert(std::string_view name) {
  return insert(name, hash_of(name));
}

std::pair<DomainSet::const_iterator, bool> DomainSet::insert(std::string_view name, std::uint64_t h) {
  if ((count_ + 1) * 10 > slots_.size() * 7) rehash(std::max(slots_for(count_ + 1), slots_.size() * 2));
  const std::size_t n = slots_.size();
  const std::uint64_t tag = tag_of(h);
  std::size_t i = index_of(h, n);
  for (;; i = i + 1 == n ? 0 : i + 1) {
    const std::uint64_t s = slots_[i];
    if (s == 0) break;
    if ((s >> kOffsetBits) != tag) continue;
    const std::size_t off = static_cast<std::size_t>((s & kOffsetMask) - 1);
    if (name_at(pool_.data() + off) == name) return {const_iterator(pool_.data() + off), false};
  }
  const std::size_t off = pool_.size();
  if (off + 1 > kOffsetMask) throw std::length_error("DomainSet: pool too large");
  append_name(pool_, name);
  slots_[i] = tag << kOffsetBits | (off + 1);
  ++count_;
  return {const_iterator(pool_.data() + off), true};
}

void DomainSet::rehash(std::size_t slot_count) {
  std::vector<std::uint64_t> fresh(slot_count, 0);
  // The pool is walked in order, so its pages are read once, front to back.
  const char* p = pool_.data();
  const char* const end = p + pool_.size();
  while (p < end) {
    const std::size_t off = static_cast<std::size_t>(p - pool_.data());
    const std::string_view name = name_at(p, &p);
    const std::uint64_t h = hash_of(name);
    std::size_t i = index_of(h, slot_count);
    while (fresh[i] != 0) i = i + 1 == slot_count ? 0 : i + 1;
    fresh[i] = tag_of(h) << kOffsetBits | (off + 1);
  }
  slots_.swap(fresh);
}

void DomainSet::reserve(std::size_t names, std::size_t pool_bytes) {
  if (pool_bytes > pool_.capacity()) pool_.reserve(pool_bytes);
  if (const std::size_t want = slots_for(names); want > slots_.size()) rehash(want);
}

void DomainSet::clear() {
  pool_.clear();
  std::fill(slots_.begin(), slots_.end(), 0);
  count_ = 0;
}

void DomainSet::shrink_to_fit() {
  pool_.shrink_to_fit();
  const std::size_t want = slots_for(count_);
  if (slots_.size() > want + want / 4) rehash(want);
}

void DomainSet::swap(DomainSet& other) noexcept {
  pool_.swap(other.pool_);
  slots_.swap(other.slots_);
  std::swap(count_, other.count_);
}

std::size_t DomainSet::memory_bytes() const { return pool_.capacity() + slots_.capacity() * sizeof(std::uint64_t); }

bool operator==(const DomainSet& a, const DomainSet& b) {
  if (a.size() != b.size()) return false;
  return std::all_of(a.begin(), a.end(), [&b](std::string_view n) { return b.contains(n); });
}

}  // namespace durvo
