#include <gtest/gtest.h>

#include "core/ip_address.h"

namespace durvo {
namespace {

TEST(IpAddress, AcceptsStandardFormsOnly) {
  for (const char* good : {"0.0.0.0", "192.0.2.255", "::", "::1", "2001:db8::1", "fe80::", "1:2:3:4:5:6:7:8",
                           "::ffff:192.0.2.1", "1::8", "A:b:C:d:E:f:0:1"})
    EXPECT_TRUE(is_ip_address(good)) << good;
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", "+1.2.3.4", "1..2.3",
                          ":::", "1:2:3:4:5:6:7:8:9", "1::2::3", "12345::", "[::1]", "fe80::1%3", "::1.2.3",
                          "1:2:3:4:5:6:7::8", "g::1", ":1::", "1::2:"})
    EXPECT_FALSE(is_ip_address(bad)) << bad;
  EXPECT_EQ((*parse_ipv6("::ffff:192.0.2.1"))[15], 1);
}

}  // namespace
}  // namespace durvo
