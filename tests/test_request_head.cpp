// The request-head parser: complete heads, leniencies, and the bounds it enforces.
#include "tevke/http/request_head.h"

#include <gtest/gtest.h>

using tevke::http::HeadStatus;
using tevke::http::parse_request_head;
using tevke::http::RequestHead;

TEST(RequestHead, StatusTable) {
  struct Case {
    std::string data;
    HeadStatus status;
  };
  const std::string long_target(70000, 'a');
  const std::string long_header = "X: " + std::string(70000, 'b') + "\r\n";
  std::string many = "GET / HTTP/1.0\r\n";
  for (int i = 0; i < 101; ++i) many += "H" + std::to_string(i) + ": v\r\n";
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", HeadStatus::Complete},
      {"GET / HTTP/1.0\n\n", HeadStatus::Complete},
      {"GET / HTTP/1.1\r\nHost: a\r\n", HeadStatus::Incomplete},
      {"GET / HTT", HeadStatus::Incomplete},
      {"\r\n", HeadStatus::Empty},
      {"GET /\r\n\r\n", HeadStatus::BadRequest},
      {"GET / HTTP/1.1 extra\r\n\r\n", HeadStatus::BadRequest},
      {"GET / FTP/1.0\r\n\r\n", HeadStatus::BadRequest},
      {"GET / HTTP/1.x\r\n\r\n", HeadStatus::BadRequest},
      {"GET / HTTP/2.0\r\n\r\n", HeadStatus::VersionNotSupported},
      {"GET /" + long_target + " HTTP/1.0\r\n\r\n", HeadStatus::UriTooLong},
      {"GET /" + long_target, HeadStatus::UriTooLong},
      {"GET / HTTP/1.0\r\n" + long_header + "\r\n", HeadStatus::HeaderTooLarge},
      {many + "\r\n", HeadStatus::HeaderTooLarge},
  };
  for (const auto& c : cases) {
    RequestHead head;
    EXPECT_EQ(parse_request_head(c.data, head).status, c.status) << c.data.substr(0, 60);
  }
}

TEST(RequestHead, FieldsAndLeniencies) {
  const std::string data =
      "POST /api/pair/start?name=a HTTP/1.1\r\n"
      "host:  Example:8765  \r\n"
      "X-Folded: one\r\n"
      "  two\r\n"
      "no colon here\r\n"
      "Host: second\r\n"
      "Content-Length: abc\r\n"
      "\r\n"
      "BODY";
  RequestHead head;
  auto r = parse_request_head(data, head);
  ASSERT_EQ(r.status, HeadStatus::Complete);
  EXPECT_EQ(data.substr(r.consumed), "BODY");
  EXPECT_EQ(head.method, "POST");
  EXPECT_EQ(head.target, "/api/pair/start?name=a");
  EXPECT_EQ(head.request_line, "POST /api/pair/start?name=a HTTP/1.1");
  EXPECT_EQ(head.get("HOST"), "Example:8765");  // first occurrence, any case
  EXPECT_EQ(head.get("x-folded"), "one two");
  EXPECT_EQ(head.get("Content-Length"), "abc");
  EXPECT_EQ(head.find("Origin"), nullptr);
  EXPECT_EQ(head.headers.size(), 4u);
}
