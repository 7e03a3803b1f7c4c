#include <algorithm>
#include <cctype>

#include <gtest/gtest.h>

#include "core/runtime.h"
#include "os/http.h"
#include "support/http_stand_in.h"

namespace durvo::os {
namespace {

using namespace std::chrono_literals;
using testing::HttpStandIn;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

class HttpClientTest : public ::testing::Test {
 protected:
  Result<HttpResponse> get(const std::string& url, HttpOptions options = {5000ms, ""}) {
    auto client = make_http_client(rt, std::move(options));
    return block_on(rt, client->get(url));
  }

  Runtime rt{2, 2};
  HttpStandIn server;
};

TEST_F(HttpClientTest, AnyStatusIsAResponseAndRedirectsAreNotFollowed) {
  struct Case {
    int status;
    std::string body;
    std::vector<std::string> headers;
  };
  std::string large(300000, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 256);
  const Case cases[] = {
      {200, "{\"version\":\"1.0.2\"}", {}},
      {200, "", {}},
      {200, large, {}},  // more than one read's worth, bytes of every value
      {404, "missing", {}},
      {500, "broken", {}},
      {302, "moved", {"Location: /elsewhere"}},
  };
  std::size_t requests = 0;
  for (const auto& c : cases) {
    server.answer(c.status, c.body, c.headers);
    auto r = get(server.url("/vorle/version.json"));
    ASSERT_TRUE(r.ok()) << c.status << ": " << r.error();
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(r->body == c.body) << c.status << " body of " << r->body.size() << " bytes";
    EXPECT_EQ(server.request_heads().size(), ++requests) << "a redirect was followed";
  }
}

TEST_F(HttpClientTest, SendsPathQueryAndOnlyTheGivenUserAgent) {
  ASSERT_TRUE(get(server.url("/vorle/version.json?channel=1")).ok());
  ASSERT_TRUE(get(server.url("/x"), {5000ms, "durvo-test/7"}).ok());
  auto heads = server.request_heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[0].rfind("GET /vorle/version.json?channel=1 HTTP/1.1\r\n", 0), 0u) << heads[0];
  EXPECT_EQ(lower(heads[0]).find("\r\nuser-agent:"), std::string::npos) << heads[0];
  EXPECT_NE(lower(heads[1]).find("\r\nuser-agent: durvo-test/7\r\n"), std::string::npos) << heads[1];
}

TEST_F(HttpClientTest, FailuresCarryTheLibrarysText) {
  server.stay_silent();
  const std::string cases[] = {
      server.url("/never-answered"),
      "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()) + "/refused",
      "ftp://127.0.0.1/file",
      "not a url",
  };
  for (const auto& url : cases) {
    auto r = get(url, {300ms, ""});
    ASSERT_FALSE(r.ok()) << url << " gave status " << r->status;
    EXPECT_FALSE(r.error().empty()) << url;
  }
}

TEST(ResponseText, AcceptsOnlyUtf8) {
  auto ok = response_text({200, "caf\xc3\xa9 \xe2\x82\xac"});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "caf\xc3\xa9 \xe2\x82\xac");
  for (std::string bad : {"\xff", "caf\xc3", "\xed\xa0\x80" /* a surrogate */}) {
    auto r = response_text({200, bad});
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "the response body is not valid UTF-8");
  }
}

}  // namespace
}  // namespace durvo::os
