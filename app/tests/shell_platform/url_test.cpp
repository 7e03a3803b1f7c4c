#include <gtest/gtest.h>

#include "shell/shell.h"

namespace durvo {
namespace {

TEST(OpenableUrl, OnlyWebMailAndPhoneSchemes) {
  for (const char* ok : {"https://durvo.app/", "HTTP://x", "mailto:a@b.c", "tel:+1234", "Https:x"})
    EXPECT_TRUE(shell::check_openable_url(ok).ok()) << ok;
  for (const char* bad : {"file:///etc/passwd", "javascript:x", "", "https", "ftp://x", "shell:startup", "C:\\x.exe"})
    EXPECT_FALSE(shell::check_openable_url(bad).ok()) << bad;
}

}  // namespace
}  // namespace durvo
