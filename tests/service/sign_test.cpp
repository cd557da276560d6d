// Expected signatures were computed apart from this code, with the openssl command-line tool
// over hand-written canonical strings (and, for the RPC case, the provider's published example).
#include "service/sign.h"

#include <gtest/gtest.h>

#include "service/fake_sites.h"
#include "utils/curl.h"

namespace {

using namespace service::sign;

// The SMS, OSS and COS vectors below are bound to this instant: it enters the strings that are
// signed, so another value would invalidate their expected strings and signatures together.
constexpr int64_t kT = 1704164645;  // 2024-01-02T03:04:05Z

// The SendSms calls the vectors below were computed for.
AliyunCall SmsAliyunCall() {
  // Query stays empty here; each test adds its own message parameters before signing.
  AliyunCall call;
  call.Action = "SendSms";
  call.Version = "2017-05-25";
  call.AccessKeyId = "testid";
  call.AccessKeySecret = "testsecret";
  // The nonce is one of the signed parameters, so it has to be fixed for the expected signature to
  // be repeatable.
  call.Nonce = "nonce-1";
  call.Timestamp = kT;
  return call;
}
Tc3Call SmsTc3Call() {
  // Host is left unset: the direct test names the provider's host, while the request test lets
  // TencentRequest take it from the endpoint.
  Tc3Call call;
  call.SecretId = "AKIDtest";
  call.SecretKey = "testkey";
  call.Service = "sms";
  call.Action = "SendSms";
  call.Version = "2021-01-11";
  call.Region = "ap-guangzhou";
  // The payload is signed through its SHA-256, the last line of the canonical request, so even an
  // added space would change the signature.
  call.Payload = R"({"PhoneNumberSet":["+8613800000000"]})";
  call.Timestamp = kT;
  return call;
}

TEST(SignBasics, EncodingAndTimes) {
  // Unreserved characters pass unchanged, while a space becomes %20 rather than "+" and "*" is
  // escaped too. Escaping works on bytes: the one Chinese character is three UTF-8 bytes and gives
  // three escapes.
  struct Case {
    const char *in, *want;
  } cases[] = {{"abc-_.~XYZ09", "abc-_.~XYZ09"},
               {"a b", "a%20b"},
               {"*", "%2A"},
               {"+/=&:", "%2B%2F%3D%26%3A"},
               {"测", "%E6%B5%8B"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(PercentEncode(c.in), c.want) << c.in;
  // The three formats are all in UTC, so the results do not depend on the time zone of the
  // machine.
  EXPECT_EQ(IsoUtc(kT), "2024-01-02T03:04:05Z");
  EXPECT_EQ(HttpDate(kT), "Tue, 02 Jan 2024 03:04:05 GMT");
  EXPECT_EQ(UtcDate(kT), "2024-01-02");
  // Known answers for the primitives the signers build on. Both hash functions return raw bytes,
  // which Hex and Base64 then turn into text.
  EXPECT_EQ(Hex(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Base64(HmacSha1("key", "The quick brown fox jumps over the lazy dog")),
            "3nybhbi3iqa8ino29wqQcBydtNk=");
}

TEST(SignBasics, Endpoints) {
  // The scheme is lowered, an explicit port stays in Host, and a path or query is dropped. Refused
  // inputs must also leave Scheme and Host empty, so that a caller has nothing half-parsed to use.
  struct Case {
    const char* in;
    bool ok;
    const char *scheme, *host;
  } cases[] = {{"https://dysmsapi.aliyuncs.com", true, "https", "dysmsapi.aliyuncs.com"},
               {"http://127.0.0.1:8080/", true, "http", "127.0.0.1:8080"},
               {"HTTPS://sms.tencentcloudapi.com/x?y", true, "https", "sms.tencentcloudapi.com"},
               {"dysmsapi.aliyuncs.com", false, "", ""},
               {"ftp://host", false, "", ""},
               {"https://", false, "", ""},
               {"https://user@host", false, "", ""}};
  for (const auto& c : cases) {
    auto [e, err] = ParseEndpoint(c.in);
    EXPECT_EQ(err.ok(), c.ok) << c.in;
    EXPECT_EQ(e.Scheme, c.scheme) << c.in;
    EXPECT_EQ(e.Host, c.host) << c.in;
  }
}

TEST(SignAliyun, PublishedExample) {
  Params p = {{"AccessKeyId", "testid"},
              {"Action", "DescribeRegions"},
              {"Format", "XML"},
              {"SignatureMethod", "HMAC-SHA1"},
              {"SignatureNonce", "3ee8c1b8-83d3-44af-a94f-4e0ad82fd6cf"},
              {"SignatureVersion", "1.0"},
              {"Timestamp", "2016-02-23T12:46:24Z"},
              {"Version", "2014-05-26"}};
  // Values are encoded twice: ":" in the timestamp becomes %3A in the canonical query, and
  // encoding that query as a whole turns it into %253A. The "=" and "&" between parameters are
  // encoded once, to %3D and %26.
  auto sts = AliyunStringToSign("GET", p);
  EXPECT_EQ(sts,
            "GET&%2F&AccessKeyId%3Dtestid%26Action%3DDescribeRegions%26Format%3DXML%26SignatureMethod%3D"
            "HMAC-SHA1%26SignatureNonce%3D3ee8c1b8-83d3-44af-a94f-4e0ad82fd6cf%26SignatureVersion%3D1.0%26"
            "Timestamp%3D2016-02-23T12%253A46%253A24Z%26Version%3D2014-05-26");
  EXPECT_EQ(AliyunSignature("testsecret", sts), "OLcrmsQ3IzkiKvdnVGbjM+kS0oT=");
}

TEST(SignAliyun, SendSmsCall) {
  AliyunCall call = SmsAliyunCall();
  // The old Signature entry must be replaced and left out of the signed text; the signature
  // expected below was computed without it.
  call.Query = {{"PhoneNumbers", "13800000000"},
                {"SignName", "测试"},
                {"TemplateCode", "SMS_1"},
                {"TemplateParam", R"({"code":"123456"})"},
                {"Signature", "stale"}};
  auto p = AliyunSignedParams(call);
  EXPECT_EQ(p.at("Format"), "JSON");
  EXPECT_EQ(p.at("Timestamp"), "2024-01-02T03:04:05Z");
  EXPECT_EQ(p.at("SignatureMethod"), "HMAC-SHA1");
  EXPECT_EQ(p.at("SignatureVersion"), "1.0");
  auto unsigned_params = p;
  // A signature cannot be part of its own input, so it is removed to get back the query that was
  // signed.
  unsigned_params.erase("Signature");
  EXPECT_EQ(AliyunCanonicalQuery(unsigned_params),
            "AccessKeyId=testid&Action=SendSms&Format=JSON&PhoneNumbers=13800000000&SignName=%E6%B5%8B%E8%AF%95"
            "&SignatureMethod=HMAC-SHA1&SignatureNonce=nonce-1&SignatureVersion=1.0&TemplateCode=SMS_1"
            "&TemplateParam=%7B%22code%22%3A%22123456%22%7D&Timestamp=2024-01-02T03%3A04%3A05Z&Version=2017-05-25");
  EXPECT_EQ(p.at("Signature"), "GG5mtDSle57Ce5jTDaV4qdFoot0=");
  // Any change of a signed value changes the signature.
  call.Query["PhoneNumbers"] = "13800000001";
  EXPECT_NE(AliyunSignedParams(call).at("Signature"), "GG5mtDSle57Ce5jTDaV4qdFoot0=");
}

TEST(SignTencent, Tc3SendSms) {
  Tc3Call call = SmsTc3Call();
  // The host is a signed header, so this exact name is part of the expected signature.
  call.Host = "sms.tencentcloudapi.com";
  auto s = SignTc3(call);
  // The empty third line is the query, which this POST does not have. Header names are lowered and
  // sorted, and the action value is lowered as well, although the header sent keeps its capitals.
  EXPECT_EQ(s.CanonicalRequest,
            "POST\n/\n\ncontent-type:application/json; charset=utf-8\nhost:sms.tencentcloudapi.com\n"
            "x-tc-action:sendsms\n\ncontent-type;host;x-tc-action\n"
            "76e3b659806bd490c47934f677b9d46e0c8032afa9cb41482e646504b538695c");
  // The day in the credential scope comes from the same timestamp, in UTC. The last line is the
  // SHA-256 of the canonical request above.
  EXPECT_EQ(s.StringToSign,
            "TC3-HMAC-SHA256\n1704164645\n2024-01-02/sms/tc3_request\n"
            "80ab46115898a48c93600a36f78a6991783c1ce933c1eef007ddfffe4838cb88");
  EXPECT_EQ(s.Signature, "b2057fa32d2c82ff00ef44c97d09ea64d5a4e43b88fc22523349b7339adf1f58");
  EXPECT_EQ(s.Authorization,
            "TC3-HMAC-SHA256 Credential=AKIDtest/2024-01-02/sms/tc3_request, "
            "SignedHeaders=content-type;host;x-tc-action, "
            "Signature=b2057fa32d2c82ff00ef44c97d09ea64d5a4e43b88fc22523349b7339adf1f58");
  // Region, version and language travel as headers but are absent from SignedHeaders; the
  // timestamp is covered through the string to sign.
  EXPECT_EQ(s.Headers.at("X-TC-Timestamp"), "1704164645");
  EXPECT_EQ(s.Headers.at("X-TC-Region"), "ap-guangzhou");
  EXPECT_EQ(s.Headers.at("X-TC-Version"), "2021-01-11");
  EXPECT_EQ(s.Headers.at("X-TC-Language"), "zh-CN");
  EXPECT_EQ(s.Headers.at("Authorization"), s.Authorization);
}

TEST(SignOss, HeaderSignature) {
  OssCall call;
  call.Verb = "PUT";
  call.ContentType = "text/plain";
  call.Date = HttpDate(kT);
  // Only the x-oss- headers enter the string: names are lowered and sorted, values trimmed, and
  // Content-Length is left out.
  call.Headers = {{"X-OSS-Object-Acl", " public-read "}, {"x-oss-meta-a", "1"}, {"Content-Length", "5"}};
  call.Bucket = "bucket1";
  call.Object = "2024-01/02/a.txt";
  // A sub-resource with an empty value is written as its bare name, "?acl", without "=".
  call.SubResources = {{"acl", ""}};
  EXPECT_EQ(OssStringToSign(call),
            "PUT\n\ntext/plain\nTue, 02 Jan 2024 03:04:05 GMT\nx-oss-meta-a:1\nx-oss-object-acl:public-read\n"
            "/bucket1/2024-01/02/a.txt?acl");
  EXPECT_EQ(OssAuthorization("osskey", "osssecret", call), "OSS osskey:naMwMccAHTn0YnyywyJL2hPHPrI=");
  // Without a bucket the resource is just "/", and the unset MD5, type and date still keep their
  // empty lines.
  OssCall service_call;
  service_call.Verb = "GET";
  EXPECT_EQ(OssStringToSign(service_call), "GET\n\n\n\n/");
  OssCall bucket_call;
  bucket_call.Verb = "GET";
  bucket_call.Bucket = "b";
  // A bucket without an object keeps its trailing slash, and sub-resources come out sorted, with
  // acl before uploadId.
  bucket_call.SubResources = {{"uploadId", "9"}, {"acl", ""}};
  EXPECT_EQ(OssStringToSign(bucket_call), "GET\n\n\n\n/b/?acl&uploadId=9");
}

TEST(SignCos, QSign) {
  CosCall call;
  call.Method = "PUT";
  call.Path = "/2024-01/02/a.txt";
  // Names are lowered before sorting, so ACL comes before max-keys; unlike in the OSS string, an
  // empty value keeps its "=".
  call.Query = {{"max-keys", "10"}, {"ACL", ""}};
  call.Headers = {{"Host", "bucket-125.cos.ap-guangzhou.myqcloud.com"}, {"Content-Type", "text/plain"}};
  call.Start = kT;
  // The window is signed as "start;end": 1704164645 + 3600 gives 1704168245.
  call.End = kT + 3600;
  auto s = SignCos("cosid", "coskey", call);
  EXPECT_EQ(s.HttpString,
            "put\n/2024-01/02/a.txt\nacl=&max-keys=10\n"
            "content-type=text%2Fplain&host=bucket-125.cos.ap-guangzhou.myqcloud.com\n");
  // The signing key is derived from the secret and the time window; it then signs the string whose
  // third line is the SHA-1 of HttpString.
  EXPECT_EQ(s.SignKey, "59ddd5096dd6cefcdf3b3b6dd5b32ddf8f5f7d2e");
  EXPECT_EQ(s.StringToSign, "sha1\n1704164645;1704168245\nc703ab0e223786db9e14a3b827c89e0726176a95\n");
  EXPECT_EQ(s.Signature, "160994b229114262089ae1d0649b5a2753471c59");
  EXPECT_EQ(s.Authorization,
            "q-sign-algorithm=sha1&q-ak=cosid&q-sign-time=1704164645;1704168245&q-key-time=1704164645;1704168245"
            "&q-header-list=content-type;host&q-url-param-list=acl;max-keys"
            "&q-signature=160994b229114262089ae1d0649b5a2753471c59");
}

}  // namespace

namespace {

using testfake::FakeSites;

class SignRequests : public ::testing::Test {
 protected:
  // The fake site listens on loopback, which the HTTP client refuses unless private addresses are
  // allowed. The allowance is a static setting, so TearDown withdraws it.
  void SetUp() override { utils::CurlClass::AllowPrivate(true); }
  void TearDown() override { utils::CurlClass::AllowPrivate(false); }
  // The test framework builds a new fixture for each test, so Last() cannot return a request of
  // another test.
  FakeSites site;
};

TEST_F(SignRequests, AliyunCallReachesTheEndpointAsSigned) {
  AliyunCall call = SmsAliyunCall();
  call.Query = {{"PhoneNumbers", "13800000000"}, {"SignName", "测试"}};
  auto [rq, err] = AliyunRequest(site.Url(""), call);
  ASSERT_TRUE(err.ok()) << err.message();
  auto rs = utils::Curl(std::move(rq)).Send();
  ASSERT_TRUE(rs.Error.ok()) << rs.Error.message();
  EXPECT_EQ(rs.StatusCode, 200);
  auto seen = site.Last();
  auto line = seen.substr(0, seen.find("\r\n"));
  // Signing the same call again gives the same query because nonce and timestamp are fixed in it.
  // All parameters travel in the URL, although the method is POST.
  EXPECT_EQ(line, "POST /?" + AliyunCanonicalQuery(AliyunSignedParams(call)) + " HTTP/1.1");
  EXPECT_NE(line.find("&Signature="), std::string::npos);
  EXPECT_EQ(seen.find("testsecret"), std::string::npos);  // the secret never travels
  EXPECT_FALSE(AliyunRequest("dysmsapi.aliyuncs.com", call).second.ok());
}

TEST_F(SignRequests, TencentCallSignsTheEndpointHost) {
  Tc3Call call = SmsTc3Call();
  auto [rq, err] = TencentRequest(site.Url("/"), call);
  ASSERT_TRUE(err.ok()) << err.message();
  auto rs = utils::Curl(std::move(rq)).Send();
  ASSERT_TRUE(rs.Error.ok()) << rs.Error.message();
  auto seen = site.Last();
  call.Host = site.Url("").substr(7);  // "127.0.0.1:port", as sent in Host
  auto want = SignTc3(call);
  // The line breaks on both sides make this a match of the whole header line, not of a part of it.
  EXPECT_NE(seen.find("\r\nAuthorization: " + want.Authorization + "\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\r\nHost: " + call.Host + "\r\n"), std::string::npos) << seen;
  // The body must arrive byte for byte, since its hash was signed.
  EXPECT_TRUE(seen.ends_with("\r\n\r\n" + call.Payload)) << seen;
  EXPECT_EQ(seen.find("testkey"), std::string::npos);
  EXPECT_FALSE(TencentRequest("ftp://sms.tencentcloudapi.com", call).second.ok());
}

}  // namespace
