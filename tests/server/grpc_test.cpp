/*
 * Exercises the gRPC layer in memory, with no socket: message framing, timeout parsing, status
 * message encoding and dispatch to a registered handler. GrpcFrame builds the input for
 * GrpcUnframe in the first test and for GrpcServer::Handle in the last, so a framing error shows
 * up in both. Most checks are table rows pairing an input with the expected status code.
 */
#include <gtest/gtest.h>

#include "server/grpc.h"
#include "tests/server/server_test.pb.h"

namespace {

TEST(GrpcFraming, Unframe) {
  std::string one = server::GrpcFrame("abc");
  ASSERT_EQ(one.size(), 8u);
  // The explicit length 5 is needed because the literal starts with a NUL, where a plain C string
  // would end. The bytes are a zero flag and the big-endian length 3.
  EXPECT_EQ(one.substr(0, 5), std::string("\0\0\0\0\3", 5));
  std::string compressed = one;
  // Byte 0 is the compression flag: 1 is answered kUnimplemented, while the undefined value 2 in
  // the last row is kInternal.
  compressed[0] = 1;
  // The kInternal rows cover a frame that promises 3 bytes but holds 1, a second message after the
  // first, a body too short for the prefix and a bad flag.
  struct Case {
    std::string body;
    size_t max;
    int code;
    std::string message;
  } cases[] = {
      {one, 100, server::grpc_code::kOk, "abc"},
      {server::GrpcFrame(""), 100, server::grpc_code::kOk, ""},
      {compressed, 100, server::grpc_code::kUnimplemented, ""},
      {one, 2, server::grpc_code::kResourceExhausted, ""},
      {one.substr(0, 6), 100, server::grpc_code::kInternal, ""},
      {one + one, 100, server::grpc_code::kInternal, ""},
      {"", 100, server::grpc_code::kInternal, ""},
      {std::string("\2\0\0\0\0", 5), 100, server::grpc_code::kInternal, ""},
  };
  for (auto& c : cases) {
    std::string_view msg;
    auto st = server::GrpcUnframe(c.body, c.max, msg);
    EXPECT_EQ(st.code, c.code) << st.message;
    if (st.ok()) {
      EXPECT_EQ(msg, c.message);
    }
  }
}

TEST(GrpcFraming, TimeoutAndMessageEncoding) {
  using namespace std::chrono;
  // Accepted text is up to eight digits and one unit letter, so 123456789S fails on length alone.
  // The hour rows sit on the int64 edge: 2562047H is 9223369200000000000 ns and fits, while
  // 2562048H exceeds 9223372036854775807 and is clamped.
  struct Case {
    std::string text;
    bool ok;
    nanoseconds want;
  } cases[] = {
      {"5010m", true, milliseconds(5010)}, {"1S", true, seconds(1)}, {"2M", true, minutes(2)},
      {"1H", true, hours(1)},              {"7u", true, microseconds(7)}, {"9n", true, nanoseconds(9)},
      {"", false, {}},                     {"m", false, {}},           {"12x", false, {}},
      {"-1S", false, {}},                  {"123456789S", false, {}},  {"1.5S", false, {}},
      // past what nanoseconds hold: the largest timeout, never a wrapped or negative one
      {"99999999H", true, nanoseconds::max()}, {"99999999M", true, minutes(99999999)},
      {"2562047H", true, hours(2562047)},      {"2562048H", true, nanoseconds::max()},
      {"99999999S", true, seconds(99999999)},
  };
  for (auto& c : cases) {
    nanoseconds got{};
    EXPECT_EQ(server::ParseGrpcTimeout(c.text, got), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
  // The percent sign itself is escaped, so "%c" becomes "%25c"; the space stays as it is and the
  // Chinese character is escaped byte by byte from its UTF-8 form.
  EXPECT_EQ(server::GrpcPercentEncode("a b%c\n中"), "a b%25c%0A%E4%B8%AD");
}

TEST(GrpcServer, DispatchesByFullMethodName) {
  server::GrpcServer g(1024);
  g.RegisterUnary<servertest::EchoRequest, servertest::EchoReply>(
      "/servertest.Echo/Say",
      [](const server::GrpcCall& call, const servertest::EchoRequest& in, servertest::EchoReply& out) {
        // The fail field lets a request choose the handler's error path, used near the end of the
        // test.
        if (in.fail()) return server::GrpcStatus{server::grpc_code::kInvalidArgument, "bad"};
        out.set_text(in.text());
        out.set_method(call.method);
        return server::GrpcStatus{};
      });
  servertest::EchoRequest req;
  req.set_text("hi");
  std::string framed = server::GrpcFrame(req.SerializeAsString());

  server::GrpcCall call;
  call.method = "/servertest.Echo/Say";
  auto r = g.Handle(call, framed);
  ASSERT_TRUE(r.status.ok()) << r.status.message;
  servertest::EchoReply rep;
  // The reply body is framed too, so the 5-byte prefix is dropped before parsing.
  ASSERT_TRUE(rep.ParseFromString(r.body.substr(5)));
  EXPECT_EQ(rep.text(), "hi");
  EXPECT_EQ(rep.method(), "/servertest.Echo/Say");

  // In the unmarshalling row the frame is valid but its payload ff ff is a protobuf tag that never
  // ends. The 2000-byte row exceeds the limit of 1024 given to the server. An empty message means
  // the text is not checked.
  struct Case {
    std::string method, body;
    int code;
    std::string message;
  } cases[] = {
      {"/servertest.Echo/Nope", framed, server::grpc_code::kUnimplemented,
       "unknown method Nope for service servertest.Echo"},
      {"/other.Svc/Say", framed, server::grpc_code::kUnimplemented, "unknown service other.Svc"},
      {"/servertest.Echo/Say", std::string("\x00\x00\x00\x00\x02\xff\xff", 7), server::grpc_code::kInternal,
       "grpc: error unmarshalling request"},
      {"/servertest.Echo/Say", server::GrpcFrame(std::string(2000, 'x')),
       server::grpc_code::kResourceExhausted, ""},
  };
  for (auto& c : cases) {
    call.method = c.method;
    auto res = g.Handle(call, std::string_view(c.body.data(), c.body.size()));
    EXPECT_EQ(res.status.code, c.code) << c.method;
    if (!c.message.empty()) {
      EXPECT_EQ(res.status.message, c.message);
    }
    EXPECT_TRUE(res.body.empty());
  }
  req.set_fail(true);
  call.method = "/servertest.Echo/Say";
  r = g.Handle(call, server::GrpcFrame(req.SerializeAsString()));
  EXPECT_EQ(r.status.code, server::grpc_code::kInvalidArgument);

  // a call whose deadline passed while it ran is answered DEADLINE_EXCEEDED
  req.set_fail(false);
  // The deadline is already past before Handle starts, so no sleep is needed. With fail cleared
  // the handler itself returns OK, so the status can come only from the deadline.
  call.deadline = std::chrono::steady_clock::now() - std::chrono::milliseconds(1);
  r = g.Handle(call, server::GrpcFrame(req.SerializeAsString()));
  EXPECT_EQ(r.status.code, server::grpc_code::kDeadlineExceeded);
}

}  // namespace
