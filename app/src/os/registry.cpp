// Registry value encoding shared by every Registry implementation.

#include "os/registry.h"

#include "core/text.h"

namespace durvo::os {

namespace {

void append_utf16le(std::vector<std::uint8_t>& out, std::string_view utf8) {
  for (char16_t c : text::utf8_to_utf16_lossy(utf8)) {
    out.push_back(static_cast<std::uint8_t>(c & 0xFF));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
}

void append_nul(std::vector<std::uint8_t>& out) {
  out.push_back(0);
  out.push_back(0);
}

template <class T>
std::optional<T> little_endian(const std::vector<std::uint8_t>& data) {
  if (data.size() != sizeof(T)) return std::nullopt;
  T v = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) v = static_cast<T>((v << 8) | data[i]);
  return v;
}

}  // namespace

RegistryValue RegistryValue::string(std::string_view utf8, RegType t) {
  RegistryValue v;
  v.type = static_cast<std::uint32_t>(t);
  append_utf16le(v.data, utf8);
  append_nul(v.data);
  return v;
}

RegistryValue RegistryValue::multi_string(const std::vector<std::string>& items) {
  RegistryValue v;
  v.type = static_cast<std::uint32_t>(RegType::MultiString);
  for (const auto& item : items) {
    append_utf16le(v.data, item);
    append_nul(v.data);
  }
  // The list ends with an empty string; an empty list is a lone terminator pair.
  if (items.empty()) append_nul(v.data);
  append_nul(v.data);
  return v;
}

RegistryValue RegistryValue::dword(std::uint32_t n) {
  RegistryValue v;
  v.type = static_cast<std::uint32_t>(RegType::Dword);
  for (int i = 0; i < 4; ++i) v.data.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  return v;
}

RegistryValue RegistryValue::qword(std::uint64_t n) {
  RegistryValue v;
  v.type = static_cast<std::uint32_t>(RegType::Qword);
  for (int i = 0; i < 8; ++i) v.data.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  return v;
}

RegistryValue RegistryValue::binary(std::vector<std::uint8_t> bytes) {
  RegistryValue v;
  v.type = static_cast<std::uint32_t>(RegType::Binary);
  v.data = std::move(bytes);
  return v;
}

std::optional<std::string> registry_value_text(const RegistryValue& v) {
  const auto type = static_cast<RegType>(v.type);
  if (type != RegType::String && type != RegType::ExpandString && type != RegType::MultiString) {
    return std::nullopt;
  }
  std::u16string units;
  units.reserve(v.data.size() / 2);
  for (std::size_t i = 0; i + 1 < v.data.size(); i += 2) {  // an odd last byte is ignored
    units.push_back(static_cast<char16_t>(v.data[i] | (v.data[i + 1] << 8)));
  }
  while (!units.empty() && units.back() == u'\0') units.pop_back();
  std::string out = text::utf16_to_utf8_lossy(units);
  if (type == RegType::MultiString) {
    for (char& c : out) {
      if (c == '\0') c = '\n';
    }
  }
  return out;
}

std::optional<std::uint64_t> registry_value_number(const RegistryValue& v) {
  switch (static_cast<RegType>(v.type)) {
    case RegType::Dword:
      if (auto n = little_endian<std::uint32_t>(v.data)) return *n;
      return std::nullopt;
    case RegType::Qword:
      return little_endian<std::uint64_t>(v.data);
    default:
      return std::nullopt;
  }
}

}  // namespace durvo::os
