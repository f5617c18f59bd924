// The HTTP client's own limits and settings, with limits small enough to test.
#include "binding/http_client.hpp"

#include <gtest/gtest.h>

#include "tests/binding/hub_fixture.hpp"

namespace lirra::http {
namespace {

using hub_fixture::HubTest;
using namespace std::chrono_literals;

class HttpClient : public HubTest {
 protected:
  // The first part of the path names the scenario, and the hub's request log is counted by the
  // same part.
  std::string url(const std::string& scenario) const {
    return hub->endpoint() + "/" + scenario + "/lirra/resolve/r/lirra.qent";
  }
};

TEST_F(HttpClient, SendsItsUserAgentAndNothingElseOfItsOwn) {
  const auto response = get(url("ok"), Limits{});
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_TRUE(std::ranges::equal(response->body, archive));
  // Comparing the whole list also proves that a single request was sent.
  EXPECT_EQ(hub->user_agents(), std::vector<std::string>{"quenta-rs/0.2.1"});
}

// A 404 is still an answer, so get() succeeds and leaves it to the caller to judge the status.
TEST_F(HttpClient, ErrorStatusesAreResponsesWithoutBodies) {
  const auto response = get(url("missing"), Limits{});
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 404);
  EXPECT_TRUE(response->body.empty());
}

TEST_F(HttpClient, HeadersAreFoundWithoutRegardToCase) {
  const auto response = get(url("retry120"), Limits{});
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 429);
  EXPECT_EQ(response->header("RETRY-AFTER"), "120");
  EXPECT_EQ(response->header("x-absent"), std::nullopt);
}

// `final` tells the caller that another attempt would not help.
struct LimitCase {
  const char* scenario;
  Limits limits;
  std::string message;
  bool final;
};

// Each limit is lowered alone, and the others keep their defaults, so the message shows which one
// ended the transfer. An oversized body is final, because it would be as large next time; a
// timeout is not.
TEST_F(HttpClient, LimitsEndTheTransfer) {
  Limits small_body;
  small_body.max_body = 100;
  Limits short_head;
  short_head.head = 1s;
  Limits short_body;
  short_body.body_seconds = 1;
  // "unannounced" sends no length in advance, so the size limit has to hold while the bytes arrive
  // and not just when the length is known.
  const std::vector<LimitCase> cases = {
      {"ok", small_body, "the response body is larger than the 100-byte limit", true},
      {"unannounced", small_body, "the response body is larger than the 100-byte limit", true},
      {"headstall", short_head, "no response head within 1 s", false},
      {"stall", short_body, "the response body took longer than 1 s", false},
  };
  for (const auto& c : cases) {
    const auto response = get(url(c.scenario), c.limits);
    ASSERT_FALSE(response) << c.scenario;
    EXPECT_EQ(response.error().message, c.message) << c.scenario;
    EXPECT_EQ(response.error().final, c.final) << c.scenario;
  }
}

TEST_F(HttpClient, BodyWithoutLengthIsReadToTheEnd) {
  const auto response = get(url("unannounced"), Limits{});
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_TRUE(std::ranges::equal(response->body, archive));
}

// Plain http, another scheme, a missing host and an unclosed IPv6 bracket: none of these can
// improve on a second attempt.
TEST_F(HttpClient, UnusableUrlsAreFinal) {
  for (const std::string bad : {"http://127.0.0.1:1/x", "ftp://127.0.0.1/x", "https://", "HTTPS://[::1"}) {
    const auto response = get(bad, Limits{});
    ASSERT_FALSE(response) << bad;
    EXPECT_TRUE(response.error().final) << bad << ": " << response.error().message;
  }
}

// Nothing is expected to listen on port 1. Unlike a bad URL, a refused connection may be over
// soon, so it is not final.
TEST_F(HttpClient, RefusedConnectionIsWorthRetrying) {
  const auto response = get("https://127.0.0.1:1/x", Limits{});
  ASSERT_FALSE(response);
  EXPECT_FALSE(response.error().final) << response.error().message;
}

}  // namespace
}  // namespace lirra::http
