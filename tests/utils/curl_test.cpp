/*
 * Tests the HTTP client against a small server that runs in the same process. The CurlTest fixture
 * owns a FakeHttp and turns on private addresses, since that server listens on loopback. A test
 * fills a CurlRequest, passes it to Curl(...).Send() and inspects the CurlResponse; the /echo
 * route returns the received request as JSON, so checks cover what really went over the wire. A
 * call that fails has Error set and StatusCode 0. A named request is also updated in place with
 * the final address, method and headers.
 */
#include "utils/curl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "utils/record.h"

namespace {

using utils::Curl;
using utils::CurlClass;
using utils::CurlRequest;
using utils::CurlResponse;
using utils::Map;
using utils::Value;

// A blocking HTTP/1.1 server on 127.0.0.1 with a few fixed routes; one thread per connection,
// every reply closes its connection.
class FakeHttp {
 public:
  // The address is zeroed, so it asks for port 0 and the kernel picks a free one, which lets test
  // runs share a machine. The socket already listens before the constructor returns, so a client
  // that connects at once waits in the backlog.
  FakeHttp() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
      throw std::runtime_error("fake server: bind failed");
    socklen_t len = sizeof a;
    // Reads back the port that the kernel chose, for Url to use.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the socket is ready and the members declared after accept_ have been
    // built.
    accept_ = std::thread([this] { Accept(); });
  }
  ~FakeHttp() {
    // Shutting the socket down wakes the blocked accept4 with an error, which ends Accept. That
    // thread is joined before workers_ is walked, because it is the one that adds to it. The
    // descriptor is closed last, so its number cannot be reused while a thread may still need it.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    std::lock_guard lock(mu_);
    // Workers never take mu_, so joining them while holding it cannot deadlock.
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }
  // The host can be replaced to reach the same server by name, as the private address test does
  // with "localhost".
  std::string Url(std::string_view path, std::string_view host = "127.0.0.1") const {
    return "http://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
  }

 private:
  struct Request {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };

  void Accept() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // Any error ends the loop, and the shutdown in the destructor relies on this.
      if (c < 0) return;
      std::lock_guard lock(mu_);
      // The descriptor is captured by value, so each thread serves and closes its own connection.
      workers_.emplace_back([this, c] {
        Serve(c);
        ::close(c);
      });
    }
  }

  // Returns false if the client hangs up before the whole request has arrived, and Serve then
  // sends no reply.
  static bool ReadRequest(int c, Request& rq) {
    std::string buf;
    char tmp[4096];
    std::size_t head_end;
    // The blank line may be split between two reads, so the whole buffer is searched again after
    // each one. The last read may also bring the start of the body.
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    std::istringstream head(buf.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    // From "GET /echo?a=1 HTTP/1.1" this takes the first two words and leaves the version.
    std::istringstream first(line);
    first >> rq.method >> rq.target;
    // Content-Length is the only way a body is measured here. Without it nothing more is read than
    // what arrived with the head, and chunked bodies are not decoded.
    std::size_t length = 0;
    while (std::getline(head, line)) {
      // getline removes only the line feed. The last header has no carriage return, because the
      // text was cut just before the blank line.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string key = line.substr(0, colon), value = line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.erase(0, 1);
      std::string lower = key;
      // tolower is undefined for negative values, so the character goes through unsigned char.
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (lower == "content-length") length = std::stoul(value);
      rq.headers.emplace_back(key, value);
    }
    rq.body = buf.substr(head_end + 4);
    while (rq.body.size() < length) {
      ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      rq.body.append(tmp, static_cast<std::size_t>(n));
    }
    return true;
  }

  // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a client
  // that has gone, as after a timeout or a capped body, into an error instead of a signal that
  // would end the process.
  static void Write(int c, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(c, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // extra must consist of complete header lines, each with its line ending, because the blank line
  // follows directly. With length false the client learns the end of the body only from the closed
  // connection.
  static void Reply(int c, int status, std::string_view body, std::string extra = "",
                    bool length = true) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n";
    if (length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += extra + "\r\n";
    out.append(body);
    Write(c, out);
  }

  static void Echo(int c, const Request& rq) {
    // Headers are reported twice: raw keeps the spelling that was sent, and headers is keyed by
    // lower-case name, where a repeated header keeps its last value.
    Map o;
    o["method"] = rq.method;
    o["target"] = rq.target;
    utils::List raw;
    Map lower;
    for (const auto& [k, v] : rq.headers) {
      raw.emplace_back(k + ": " + v);
      std::string l = k;
      for (char& ch : l) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      lower[l] = v;
    }
    o["raw"] = std::move(raw);
    o["headers"] = std::move(lower);
    o["body"] = rq.body;
    // Two cookies with the same name let a test check that repeated reply headers are all kept.
    Reply(c, 200, utils::Json.Encode(Value(o)),
          "Content-Type: application/json\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n");
  }

  void Serve(int c) {
    Request rq;
    if (!ReadRequest(c, rq)) return;
    const std::string& t = rq.target;
    // Routes are matched without the query; with no '?' in the target, substr takes all of it.
    auto path = t.substr(0, t.find('?'));
    if (path == "/echo") return Echo(c, rq);
    if (path == "/404") return Reply(c, 404, "not here");
    if (path == "/array") return Reply(c, 200, "[1,2]", "Content-Type: application/json\r\n");
    if (path == "/download")
      return Reply(c, 200, "report",
                   "Content-Disposition: attachment; filename=\"report.txt\"\r\n");
    if (path == "/big") return Reply(c, 200, std::string(2000, 'x'));
    if (path == "/bigstream") return Reply(c, 200, std::string(2000, 'y'), "", false);
    // In "/r302/echo" the character at index 4 is the last digit of the status, and the text from
    // index 5, "/echo", is the new location.
    if (path.starts_with("/r302/") || path.starts_with("/r303/"))
      return Reply(c, path[4] == '2' ? 302 : 303, "", "Location: " + t.substr(5) + "\r\n");
    if (path == "/loc") return Reply(c, 302, "", "Location: " + t.substr(t.find('?') + 1) + "\r\n");
    if (path.starts_with("/chain/")) {
      // Counts down, so /chain/10 makes ten redirects before /chain/0 echoes the request.
      int n = std::stoi(path.substr(7));
      if (n == 0) return Echo(c, rq);
      return Reply(c, 302, "", "Location: /chain/" + std::to_string(n - 1) + "\r\n");
    }
    // A client that hangs up makes the socket readable, so poll returns early and the destructor
    // need not wait out the full second.
    if (path == "/slow") {
      // Answers only after the client gave up (or after one second at most).
      pollfd p{c, POLLIN, 0};
      ::poll(&p, 1, 1000);
      return Reply(c, 200, "late");
    }
    Reply(c, 500, "no route");
  }

  int fd_ = -1;
  int port_ = 0;
  // Written by the destructor and read by the accept thread.
  std::atomic<bool> stop_{false};
  std::thread accept_;
  // Guards workers_, which the accept thread fills and the destructor joins.
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

class CurlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The switch is shared by the whole process, so its old value is saved here and put back in
    // TearDown.
    was_ = CurlClass::PrivateAllowed();
    CurlClass::AllowPrivate(true);
  }
  void TearDown() override { CurlClass::AllowPrivate(was_); }

  static Map Echoed(const CurlResponse& r) {
    // These are EXPECT checks because gtest's ASSERT macros work only in functions that return
    // void.
    EXPECT_TRUE(r.Error.ok()) << r.Error.message();
    EXPECT_EQ(r.StatusCode, 200);
    return r.Json;
  }
  static bool HasRaw(const Map& echo, std::string_view line) {
    for (const auto& v : echo.at("raw").as_array())
      if (v.as_string() == line) return true;
    return false;
  }

  FakeHttp http_;
  bool was_ = false;
};

TEST_F(CurlTest, GetWithoutHeadersSendsJsonContentTypeAndNoBody) {
  CurlRequest rq{.Url = http_.Url("/echo")};
  auto r = Curl(rq).Send();
  auto echo = Echoed(r);
  EXPECT_EQ(echo["method"], "GET");
  EXPECT_EQ(echo["headers"].as_object()["content-type"], "application/json");
  EXPECT_FALSE(echo["headers"].as_object().contains("content-length"));
  EXPECT_EQ(echo["body"], "");
  // The defaults are written back into the caller's request, and the response carries its own copy
  // of what was sent.
  EXPECT_EQ(rq.Method, "GET");
  EXPECT_EQ(utils::cast::String(rq.Headers["Content-Type"]), "application/json");
  EXPECT_EQ(r.Request.Method, "GET");
  EXPECT_EQ(r.Request.Url, http_.Url("/echo"));
}

TEST_F(CurlTest, QueryIsSortedFormEncodedAndAppended) {
  struct Case {
    std::string path;
    Map query;
    std::string target;
  } cases[] = {
      {"/echo", {{"b", 2}, {"a", "x y"}}, "/echo?a=x+y&b=2"},
      {"/echo?z=1", {{"a", "1"}}, "/echo?z=1?a=1"},  // appended to whatever the address holds
      {"/echo", {{"k", "&=/é"}}, "/echo?k=%26%3D%2F%C3%A9"},
      {"/echo", {}, "/echo"},
  };
  for (auto& c : cases) {
    CurlRequest rq{.Url = http_.Url(c.path), .Query = c.query};
    auto echo = Echoed(Curl(rq).Send());
    EXPECT_EQ(utils::cast::String(echo["target"]), c.target) << c.path;
    // The query ends up in the caller's Url as well. In it a space becomes "+", and "é" becomes
    // its two UTF-8 bytes, %C3%A9.
    EXPECT_EQ(rq.Url, http_.Url(c.target));
  }
}

TEST_F(CurlTest, FormEncodeSortsKeysByByte) {
  // By byte value "B" comes before "_" and "_" before "a", an order that sorting without case
  // would not give.
  EXPECT_EQ(utils::detail::FormEncode({{"a", 1}, {"_", true}, {"B", "x~-._"}}),
            "B=x~-._&_=true&a=1");
  EXPECT_EQ(utils::detail::FormEncode({}), "");
}

TEST_F(CurlTest, BodyFollowsContentType) {
  struct Case {
    std::string ctype;  // empty: no header given
    Value body;
    Map data;
    std::string sent;
  } cases[] = {
      {"", Map{{"k", 1}}, {}, R"({"k":1})"},
      {"", "abc", {}, "abc"},
      {"application/json; charset=utf-8", utils::List{1, "a"}, {}, R"([1,"a"])"},
      {"application/x-www-form-urlencoded", "ignored", {{"name", "A B"}}, "name=A+B"},
      {"text/plain", 42, {}, "42"},
      {"text/plain", nullptr, {}, ""},
      {"text/plain", "as is", {}, "as is"},
  };
  // A form type sends Data and ignores Body, while the other types send Body. Text goes out as it
  // is, without JSON quotes, and null sends nothing. The method is given in lower case to show
  // that it is sent as POST.
  for (auto& c : cases) {
    CurlRequest rq{.Body = c.body, .Url = http_.Url("/echo"), .Method = "post", .Data = c.data};
    if (!c.ctype.empty()) rq.Headers["Content-Type"] = c.ctype;
    auto echo = Echoed(Curl(rq).Send());
    EXPECT_EQ(echo["method"], "POST");
    EXPECT_EQ(utils::cast::String(echo["body"]), c.sent) << c.ctype;
  }
}

TEST_F(CurlTest, HeadersAreCanonicalWithTextValues) {
  CurlRequest rq{.Url = http_.Url("/echo"),
                 .Headers = {{"x-custom-key", "v"}, {"X-NUM", 5}, {"x-empty", ""}}};
  auto echo = Echoed(Curl(rq).Send());
  EXPECT_TRUE(HasRaw(echo, "X-Custom-Key: v"));
  EXPECT_TRUE(HasRaw(echo, "X-Num: 5"));
  EXPECT_TRUE(HasRaw(echo, "X-Empty: "));
  // FakeHttp sends no interim reply, so a client that announced Expect could be left waiting for
  // one.
  EXPECT_FALSE(echo["headers"].as_object().contains("expect"));
}

TEST_F(CurlTest, BadRequestsFailBeforeSending) {
  struct Case {
    CurlRequest rq;
    std::string error;
  } cases[] = {
      {{.Url = ""}, "url is required"},
      {{.Url = http_.Url("/echo"), .Method = "GE T"}, "invalid method \"GE T\""},
      {{.Url = http_.Url("/echo"), .Headers = {{"X-A", "1\r\nX-Injected: 2"}}},
       "invalid header field value for \"X-A\""},
      {{.Url = http_.Url("/echo"), .Headers = {{"Bad Name", "1"}}},
       "invalid header field name \"Bad name\""},
      {{.Url = "file:///etc/passwd"}, "unsupported protocol scheme \"file\""},
      {{.Url = "ftp://127.0.0.1/x"}, "unsupported protocol scheme \"ftp\""},
      {{.Url = "127.0.0.1/echo"}, "invalid url"},
  };
  // Status 0 together with these messages shows that the request was refused before any reply. A
  // line break in a header value would start a new header line, so it is rejected. Names are put
  // in canonical form before the check, which is why "Bad Name" is reported as "Bad name".
  for (auto& c : cases) {
    auto r = Curl(std::move(c.rq)).Send();
    EXPECT_EQ(r.StatusCode, 0);
    EXPECT_TRUE(r.Error.message().starts_with(c.error)) << r.Error.message();
  }
}

TEST_F(CurlTest, ErrorStatusIsNoFailure) {
  auto r = Curl({.Url = http_.Url("/404")}).Send();
  // Error covers only the transfer, so a caller has to look at StatusCode to notice a 404.
  EXPECT_TRUE(r.Error.ok()) << r.Error.message();
  EXPECT_EQ(r.StatusCode, 404);
  EXPECT_EQ(r.Byte, "not here");
  EXPECT_EQ(r.Text, "not here");
  EXPECT_TRUE(r.Json.empty());
}

TEST_F(CurlTest, JsonHoldsOnlyObjects) {
  auto arr = Curl({.Url = http_.Url("/array")}).Send();
  EXPECT_TRUE(arr.Error.ok()) << arr.Error.message();
  EXPECT_EQ(arr.Text, "[1,2]");
  // Json is a map, so a valid JSON array leaves it empty without an error and is available only as
  // Text.
  EXPECT_TRUE(arr.Json.empty());
  auto obj = Curl({.Url = http_.Url("/echo")}).Send();
  EXPECT_EQ(obj.Json["method"], "GET");
}

TEST_F(CurlTest, ResponseHeadersKeepEveryValue) {
  auto r = Curl({.Url = http_.Url("/echo")}).Send();
  // Each name maps to a list of values in order of arrival. Header() looks a name up without
  // regard to case and gives an empty text when it is missing.
  ASSERT_EQ(r.Headers["Set-Cookie"].size(), 2u);
  EXPECT_EQ(r.Headers["Set-Cookie"][1], "b=2");
  auto d = Curl({.Url = http_.Url("/download")}).Send();
  EXPECT_EQ(d.Header("content-disposition"), "attachment; filename=\"report.txt\"");
  EXPECT_EQ(d.Header("Content-Length"), "6");
  EXPECT_EQ(d.Header("X-Missing"), "");
}

TEST_F(CurlTest, RedirectsAreFollowed) {
  auto r = Curl({.Url = http_.Url("/r302/echo")}).Send();
  EXPECT_EQ(Echoed(r)["target"], "/echo");
  // The response describes the last request made, not the one the caller wrote.
  EXPECT_EQ(r.Request.Url, http_.Url("/echo"));
  // Only the final reply's headers are kept.
  EXPECT_EQ(r.Header("Location"), "");

  // A 303 reply tells the client to fetch the new location with GET, so the POST and its body end
  // at the first hop.
  auto post = Curl({.Body = "x", .Url = http_.Url("/r303/echo"), .Method = "POST"}).Send();
  EXPECT_EQ(Echoed(post)["method"], "GET");
  EXPECT_EQ(post.Request.Method, "GET");

  // The default limit allows exactly ten redirects. The eleventh makes the whole call fail, and no
  // partial reply is returned.
  auto ten = Curl({.Url = http_.Url("/chain/10")}).Send();
  EXPECT_EQ(Echoed(ten)["target"], "/chain/0");
  auto eleven = Curl({.Url = http_.Url("/chain/11")}).Send();
  EXPECT_NE(eleven.Error.message().find("redirects"), std::string::npos) << eleven.Error.message();
  EXPECT_EQ(eleven.StatusCode, 0);

  CurlRequest none{.Url = http_.Url("/r302/echo")};
  // Zero means do not follow: the 302 itself is the result, and it is not an error.
  none.Client.MaxRedirects = 0;
  auto first = Curl(none).Send();
  EXPECT_EQ(first.StatusCode, 302);
  EXPECT_EQ(first.Header("Location"), "/echo");
}

TEST_F(CurlTest, RedirectsToOtherProtocolsAreRefused) {
  // The scheme check on the request's own address cannot see where a reply points, so each
  // redirect target needs a check of its own. Its message differs from the one for a bad starting
  // address.
  for (std::string to : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    auto r = Curl({.Url = http_.Url("/loc?" + to)}).Send();
    EXPECT_NE(r.Error.message().find("not supported"), std::string::npos) << r.Error.message();
    EXPECT_EQ(r.StatusCode, 0);
    EXPECT_TRUE(r.Byte.empty());
  }
}

TEST_F(CurlTest, TimeoutEndsTheCall) {
  CurlRequest rq{.Url = http_.Url("/slow")};
  // Well below the second for which /slow holds back its answer, so the client gives up first.
  rq.Client.Timeout = std::chrono::milliseconds(150);
  auto r = Curl(rq).Send();
  EXPECT_FALSE(r.Error.ok());
  EXPECT_NE(r.Error.message().find("timed out"), std::string::npos) << r.Error.message();
  EXPECT_EQ(r.StatusCode, 0);
}

TEST_F(CurlTest, BodySizeIsCapped) {
  // /big announces its size, so it can be refused early. /bigstream does not, so the limit has to
  // be applied to the bytes as they arrive.
  for (std::string path : {"/big", "/bigstream"}) {
    CurlRequest rq{.Url = http_.Url(path)};
    rq.Client.MaxBodyBytes = 1000;
    auto r = Curl(rq).Send();
    EXPECT_NE(r.Error.message().find("larger than 1000 bytes"), std::string::npos)
        << path << ": " << r.Error.message();
    EXPECT_EQ(r.StatusCode, 0);
    // The limit is inclusive: a body of exactly 2000 bytes passes.
    rq.Client.MaxBodyBytes = 2000;
    auto ok = Curl(rq).Send();
    EXPECT_TRUE(ok.Error.ok()) << ok.Error.message();
    EXPECT_EQ(ok.Byte.size(), 2000u);
  }
}

TEST_F(CurlTest, PrivateAddressesAreRefusedUnlessAllowed) {
  CurlClass::AllowPrivate(false);
  // "localhost" is not an address itself, so it can be refused only by checking what the name
  // resolves to.
  for (std::string host : {"127.0.0.1", "localhost"}) {
    auto r = Curl({.Url = http_.Url("/echo", host)}).Send();
    EXPECT_NE(r.Error.message().find("not a public address"), std::string::npos) << r.Error.message();
    EXPECT_EQ(r.StatusCode, 0);
  }
  CurlRequest trusted{.Url = http_.Url("/echo")};
  // Lifts the check for this request alone, while the process-wide switch still refuses.
  trusted.Client.PublicOnly = false;
  EXPECT_TRUE(Curl(trusted).Send().Error.ok());

  CurlClass::AllowPrivate(true);
  EXPECT_TRUE(Curl({.Url = http_.Url("/echo")}).Send().Error.ok());
}

TEST(CurlAddress, PublicIpTable) {
  struct Case {
    const char* ip;
    bool pub;
  } cases[] = {
      {"8.8.8.8", true},          {"1.1.1.1", true},         {"127.0.0.1", false},
      {"127.255.0.9", false},     {"10.1.2.3", false},       {"172.16.0.1", false},
      {"172.31.255.255", false},  {"172.32.0.1", true},      {"192.168.1.1", false},
      {"169.254.169.254", false}, {"100.64.0.1", false},     {"0.0.0.0", false},
      {"224.0.0.1", false},       {"255.255.255.255", false}, {"::", false},
      {"::1", false},             {"fe80::1", false},        {"fc00::1", false},
      {"fd12:3456::1", false},    {"ff02::1", false},        {"::ffff:127.0.0.1", false},
      {"::ffff:8.8.8.8", true},   {"64:ff9b::a00:1", false}, {"2002:7f00:1::", false},
      {"2001:db8::1", false},     {"2606:4700::1111", true}, {"not an ip", false},
      {"", false},
  };
  // The rows sit on the edges of ranges: 172.31 is the end of a private block and 172.32 lies just
  // past it. IPv6 forms that carry an IPv4 address are judged by the inner one, so the mapped
  // loopback is refused and the mapped public address is accepted. Text that is not an address
  // counts as not public.
  for (auto& c : cases) EXPECT_EQ(utils::IsPublicIp(c.ip), c.pub) << c.ip;
}

TEST_F(CurlTest, MultipartSendsFieldsThenTheFile) {
  auto file = std::make_shared<utils::CurlFile>();
  file->Filename = "up.txt";
  // The file is handed over as a function that opens it, giving a stream and an error. The line
  // break inside the content shows that file bytes are sent unchanged.
  file->Open = [] {
    return std::pair{std::unique_ptr<std::istream>(new std::istringstream("hello\r\nworld")),
                     utils::Error()};
  };
  CurlRequest rq{.File = file,
                 .Url = http_.Url("/echo"),
                 .Method = "POST",
                 .Data = {{"a", 1}, {"b\"q", "x"}},
                 .Headers = {{"Content-Type", "multipart/form-data"}}};
  auto echo = Echoed(Curl(rq).Send());
  std::string ctype = utils::cast::String(rq.Headers["Content-Type"]);
  ASSERT_TRUE(ctype.starts_with("multipart/form-data; boundary=")) << ctype;
  // The boundary is random, but it is written back into the request's header, where the test picks
  // it up to build the expected body.
  std::string boundary = ctype.substr(ctype.find('=') + 1);
  EXPECT_EQ(boundary.size(), 60u);
  EXPECT_EQ(utils::cast::String(echo["headers"].as_object()["content-type"]), ctype);
  // Every part starts with "--" and the boundary, and the last one has "--" after it as well. The
  // line break before a boundary belongs to the boundary and not to the content. The quote in the
  // field name is escaped with a backslash.
  std::string want = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
                     "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"b\\\"q\"\r\n\r\nx\r\n"
                     "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"up.txt\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\nhello\r\nworld\r\n"
                     "--" + boundary + "--\r\n";
  EXPECT_EQ(utils::cast::String(echo["body"]), want);

  // A second call gets a fresh boundary.
  CurlRequest again{.Url = http_.Url("/echo"), .Headers = {{"Content-Type", "multipart/form-data"}}};
  // The reply is ignored, since only the header written back into the request matters here.
  Curl(again).Send();
  EXPECT_NE(utils::cast::String(again.Headers["Content-Type"]), ctype);
}

TEST_F(CurlTest, UploadThatCannotBeOpenedFailsTheCall) {
  auto file = std::make_shared<utils::CurlFile>();
  file->Filename = "gone.txt";
  file->Open = [] {
    return std::pair{std::unique_ptr<std::istream>(), utils::Error("open gone.txt: no such file")};
  };
  auto r = Curl({.File = file,
                 .Url = http_.Url("/echo"),
                 .Headers = {{"Content-Type", "multipart/form-data"}}})
               .Send();
  // The text from Open reaches the caller unchanged, and status 0 shows that no reply was
  // received.
  EXPECT_EQ(r.Error.message(), "open gone.txt: no such file");
  EXPECT_EQ(r.StatusCode, 0);
}

TEST_F(CurlTest, ConcurrentCallsAreIndependent) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop moves on while the thread runs. Each thread looks
    // for its own number in the echo, so a mix-up between calls would lower the count.
    threads.emplace_back([&, i] {
      auto r = Curl({.Url = http_.Url("/echo"), .Query = {{"i", i}}}).Send();
      if (r.Error.ok() && utils::cast::String(r.Json["target"]) == "/echo?i=" + std::to_string(i)) ++ok;
    });
  }
  // The joins also make it safe to read ok and to let the captured locals go.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
}

}  // namespace
