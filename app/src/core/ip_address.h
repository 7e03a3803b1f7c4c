#pragma once
// Strict textual IP addresses: dotted-quad IPv4 and RFC 4291 IPv6 (no zone, no brackets).

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace durvo {

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view s);
std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view s);
inline bool is_ip_address(std::string_view s) { return parse_ipv4(s) || parse_ipv6(s); }

}  // namespace durvo
