// File storage drivers: local disk, Alibaba Cloud OSS and Tencent Cloud COS.
#include "service/storage.h"

#include <unistd.h>

#include <atomic>

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <source_location>
#include <vector>

#include "core/clock.h"
#include "core/env.h"
#include "core/log.h"
#include "db/prefix.h"
#include "service/sign.h"
#include "utils/curl.h"
#include "utils/mime.h"
#include "utils/rand.h"

namespace service {

namespace {

// Saves uploaded content to local disk, an OSS bucket or a COS bucket and reports the domain, path
// and name it ended up with. Dir, Ext, Name and Keep each return a changed clone, so a shared
// driver keeps its own parameters. An upload runs CheckParams first, then BuildPath, since the
// latter joins name and extension unfiltered. The cloud drivers need Init to have built client_;
// their Send signs each request and passes it to SendRequest. StorageClass chooses the driver from
// the settings, and Watcher rebuilds it when the settings hash changes.
constexpr std::string_view kLocalRoot = "public/storage";

// Splits at slashes and drops what must not reach a path: "/a//../b/" gives "a" and "b". A ".." is
// removed, not resolved, so "a/../b" becomes "a/b". The results are views into the argument, which
// has to outlive them.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto seg = path.substr(start, end - start);
    // Empty and dot segments never reach a path or key: the file stays below its root and an
    // address that the client would normalise keeps matching its signature.
    if (!seg.empty() && seg != "." && seg != "..") out.push_back(seg);
    start = end + 1;
  }
  return out;
}

// Without a slash the whole text is the name; after a trailing slash the result is empty.
std::string LastSegment(std::string_view path) {
  auto pos = path.rfind('/');
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

bool HasControl(std::string_view s) {
  // Read as unsigned, so the bytes of UTF-8 text, all 0x80 or above, are not mistaken for control
  // characters.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// The object key as it goes into an address: each segment percent-encoded, slashes kept.
std::string EncodeKey(std::string_view key) {
  std::string out;
  size_t start = 0;
  while (start <= key.size()) {
    size_t end = key.find('/', start);
    if (end == std::string_view::npos) end = key.size();
    out += sign::PercentEncode(key.substr(start, end - start));
    // A slash goes back only where one was found, so the number of segments stays the same and an
    // empty key stays empty.
    if (end < key.size()) out += '/';
    start = end + 1;
  }
  return out;
}

// An unknown extension still needs a definite type, because the cloud drivers both send and sign
// this value.
std::string ContentType(std::string_view ext) {
  std::string t = utils::Mime.Type(utils::Value(ext));
  return t.empty() ? "application/octet-stream" : t;
}

// Collects the whole stream in memory, 64 KB at a time, because an object is sent as one request
// body. Bytes delivered together with an error are appended before the error is returned, so out
// may hold partial data then.
utils::Error ReadAll(utils::Reader& r, std::string& out) {
  char buf[64 * 1024];
  for (;;) {
    utils::Error err;
    size_t n = r.Read(buf, sizeof buf, err);
    out.append(buf, n);
    if (!err.ok()) return err;
    if (n == 0) return {};
  }
}

// The first <tag>...</tag> of an XML error answer.
std::string XmlTag(std::string_view xml, std::string_view tag) {
  // A plain text search: the tag must appear without attributes, and a missing opening or closing
  // tag gives an empty result. For "<Code>NoSuchBucket</Code>" and the tag "Code" it returns
  // "NoSuchBucket".
  std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  auto a = xml.find(open);
  if (a == std::string_view::npos) return {};
  a += open.size();
  auto b = xml.find(close, a);
  if (b == std::string_view::npos) return {};
  return std::string(xml.substr(a, b - a));
}

bool IsIpLiteral(std::string_view host_port) {
  std::string host(host_port);
  if (!host.empty() && host.front() == '[') return true;
  if (auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  unsigned char buf[sizeof(in_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1;
}

// Host names built from settings: letters, digits, dots, hyphens, no empty labels, and with
// `port` also a port or an IPv6 literal. Anything else would change where the request goes.
bool ValidHost(std::string_view host, bool port) {
  if (host.empty() || host.front() == '.' || host.back() == '.') return false;
  char prev = 0;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || (port && (c == ':' || c == '[' || c == ']'));
    // Remembering the previous character catches two dots in a row, as in "a..b"; dots at either
    // end are refused above.
    if (!ok || (c == '.' && prev == '.')) return false;
    prev = c;
  }
  return true;
}

// The provider's bucket naming rule: 3 to 63 lower-case letters, digits and hyphens, starting
// and ending with a letter or digit.
bool ValidOssBucket(std::string_view name) {
  // The length is tested first, so front and back are never called on an empty name.
  if (name.size() < 3 || name.size() > 63 || name.front() == '-' || name.back() == '-') return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// The default argument is evaluated where the function is called, so the log entry points at the
// failing caller and not at this helper.
void LogFailure(std::string_view msg, const utils::Error& err,
                std::source_location where = std::source_location::current()) {
  core::Log.Error(core::FailFields(err, where), msg);
}

ObjectReply SendRequest(utils::CurlRequest rq, std::string body) {
  // A PUT without content still states its length, because a server may refuse one that does not.
  if (!body.empty()) rq.Body = utils::Value(std::string_view(body));
  else if (rq.Method == "PUT") rq.Headers["Content-Length"] = "0";
  // the clouds' addresses are settings: the one switch for private targets holds for them too
  rq.Client.PublicOnly = !core::Env.ProxyPrivate.load();
  auto rs = utils::Curl(std::move(rq)).Send();
  // A transport error and an HTTP status are kept apart: callers look at Error first and treat
  // Status as an answer only when there is none.
  ObjectReply out;
  out.Error = rs.Error;
  out.Status = rs.StatusCode;
  out.Body = std::move(rs.Byte);
  return out;
}

StorageResp Failed(utils::Error e) {
  StorageResp out;
  out.Error = std::move(e);
  return out;
}

// Reads the stream, hands it to `put` and fills the result of an object-store upload.
StorageResp PutObject(utils::Reader& content, const std::string& key, std::string domain,
                      const std::function<utils::Error(std::string body)>& put) {
  // The stream is read to its end before put runs, so a read error sends nothing. Domain, Path and
  // Name are filled only after success: the key "img/2026-12/14/1.png" gives the path
  // "/img/2026-12/14/1.png" and the name "1.png".
  StorageResp out;
  std::string body;
  if (auto e = ReadAll(content, body); !e.ok()) out.Error = e;
  else if (auto pe = put(std::move(body)); !pe.ok()) out.Error = pe;
  if (!out.Error.ok()) return out;
  out.Domain = std::move(domain);
  out.Path = "/" + key;
  out.Name = LastSegment(key);
  return out;
}

// The argument counts random bytes, not characters: in hex, 8 bytes make 16 characters and 3 bytes
// make 6.
std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  utils::SecureRandom::Fill(raw.data(), raw.size());
  return sign::Hex(raw);
}

}  // namespace

// ---- the shared part ----

std::shared_ptr<StorageAPI> StorageAPI::Dir(std::string_view dir) const {
  // The change goes to a clone, so uploads running on the same driver never see each other's
  // directory.
  auto c = Clone();
  std::string d(dir);
  if (!d.empty() && d.back() != '/') d += '/';
  c->params_.Dir = std::move(d);
  return c;
}

// Accepts "png" and ".png" alike and stores ".png". An empty value stays empty, so no lone dot is
// added to the file name.
std::shared_ptr<StorageAPI> StorageAPI::Ext(std::string_view ext) const {
  auto c = Clone();
  std::string e(ext);
  if (!e.empty() && e.front() != '.') e.insert(e.begin(), '.');
  c->params_.Ext = std::move(e);
  return c;
}

// Stored unchecked; CheckParams judges it at upload. An empty name asks BuildPath for one made
// from the time.
std::shared_ptr<StorageAPI> StorageAPI::Name(std::string_view name) const {
  auto c = Clone();
  c->params_.Name = std::string(name);
  return c;
}

// Makes LocalStorageClass::Upload add the file with link instead of rename, so a file that already
// has the name is not replaced.
std::shared_ptr<StorageAPI> StorageAPI::Keep() const {
  auto c = Clone();
  c->params_.Keep = true;
  return c;
}

// The reader works on the caller's bytes, which therefore have to stay valid until the driver's
// Upload returns.
StorageResp StorageAPI::Upload(std::string_view content) const {
  utils::StringReader r(content);
  return Upload(r);
}

namespace {
// Hands out milliseconds that never repeat within this process. With 1000 handed out last, two
// calls at time 1000 get 1001 and 1002, and a call at 5000 gets 5000. A clock set back does not
// cause repeats either, since the result always exceeds the last one.
int64_t UniqueMillis(int64_t now) {
  static std::atomic<int64_t> last{0};
  int64_t prev = last.load();
  int64_t next;
  do {
    next = std::max(now, prev + 1);
  } while (!last.compare_exchange_weak(prev, next));
  return next;
}
}  // namespace

// Joins root, directory, name and extension. On a UTC clock at 1700000000000 ms, the root
// "public/storage" with the extension ".png" and nothing else set gives
// "public/storage/2023-11/14/1700000000000.png". For an upload the time comes from UniqueMillis,
// so two unnamed files in one millisecond do not collide; otherwise the plain time is used and no
// number is taken.
std::string StorageAPI::BuildPath(std::string_view root, bool for_upload) const {
  const auto now = core::Now();
  std::string dir = params_.Dir;
  if (dir.empty()) {
    // "2026-12-14" -> "2026-12/14/"
    std::string day = core::LocalDateText(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
    dir = day.substr(0, 7) + "/" + day.substr(8, 2) + "/";
  }
  std::string name = params_.Name;
  // The name is added after the segment filter, so a bare "." or ".." has to be caught here.
  if (name.empty() || name == "." || name == "..") {
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    name = std::to_string(for_upload ? UniqueMillis(ms) : ms);
  }
  // An empty root leaves a leading slash, which Segments drops, so an object key does not begin
  // with one.
  const std::string full = std::string(root) + "/" + dir;  // outlives the segment views
  std::string joined;
  for (auto seg : Segments(full)) {
    if (!joined.empty()) joined += '/';
    joined += seg;
  }
  if (!joined.empty() && joined.back() != '/') joined += '/';
  // Name and extension join as they are; uploads rely on CheckParams having refused separators in
  // them.
  return joined + name + params_.Ext;
}

// Runs before BuildPath in each driver's Upload. A directory may contain slashes, because
// BuildPath splits and filters it; a name or extension may not, because it would add a directory
// level that nobody filtered.
utils::Error StorageAPI::CheckParams() const {
  for (std::string_view s : {std::string_view(params_.Name), std::string_view(params_.Ext)})
    if (s.find_first_of("/\\") != std::string_view::npos) return utils::Error("文件名或扩展名不能包含路径分隔符");
  for (std::string_view s : {std::string_view(params_.Dir), std::string_view(params_.Name), std::string_view(params_.Ext)})
    if (HasControl(s) || s.find('\\') != std::string_view::npos) return utils::Error("文件路径包含无效字符");
  return {};
}

// ---- local disk ----

std::string LocalStorageClass::Path() const { return BuildPath(kLocalRoot); }

// Writes to a temporary file in the target directory, then gives it its final name: rename
// replaces an existing file, link with Keep picks a free name. The failure paths after the write
// remove the temporary file.
StorageResp LocalStorageClass::Upload(utils::Reader& content) const {
  if (auto e = CheckParams(); !e.ok()) return Failed(e);
  const std::string path = BuildPath(kLocalRoot, true);
  // Belt and braces: the dropped segments already keep it there.
  if (utils::CleanPath(path) != path || !path.starts_with(std::string(kLocalRoot) + "/"))
    return Failed(utils::Error("文件路径无效"));
  std::string path_kept = path;
  std::string name = LastSegment(path);
  // Keeps the trailing slash, so a name can be appended directly. Being in the same directory also
  // puts the temporary file on the same file system, which link and rename require.
  const std::string dir = path.substr(0, path.size() - name.size());
  // Written beside the target and renamed over it, so a reader never sees half a file and a
  // failed write leaves the old one in place. The temporary name does not grow with the
  // name, so a name near the file-system limit still fits.
  const std::string tmp = dir + ".up-" + RandomHex(8) + ".tmp";
  auto saved = utils::File().Save(content, tmp);
  if (!saved.Error.ok()) {
    // A failed save may have left part of the file behind.
    std::remove(tmp.c_str());
    return Failed(saved.Error);
  }
  if (params_.Keep) {
    // link() never replaces: a taken name gets a short random suffix before its extension
    auto dot = name.rfind('.');
    // Splits at the last dot: "a.tar.gz" gives "a.tar" and ".gz". A name without a dot, or with
    // just a leading one such as ".env", stays whole and gets no extension.
    std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    std::string ext = stem.size() == name.size() ? "" : name.substr(dot);
    int err = 0;
    // The first round tries the wanted name, the next seven a random suffix, so a taken
    // "photo.png" becomes something like "photo-1a2b3c.png".
    for (int attempt = 0; attempt < 8; ++attempt) {
      if (attempt > 0) {
        name = stem + "-" + RandomHex(3) + ext;
        path_kept = dir + name;
      }
      // Checking and creating are one step here, so two uploads cannot both win the same name.
      if (::link(tmp.c_str(), path_kept.c_str()) == 0) {
        err = 0;
        break;
      }
      err = errno;
      // Another name helps only when this one is taken; any other error would come back, so the
      // loop stops. If all eight names are taken, err still holds EEXIST and is reported below.
      if (err != EEXIST) break;
    }
    // Needed after success too: the temporary name is then a second link to the file, and removing
    // it leaves the final one.
    std::remove(tmp.c_str());
    if (err != 0) return Failed(utils::OsError("link", path_kept, err));
  } else if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved at once, because the remove that follows can overwrite errno.
    int err = errno;
    std::remove(tmp.c_str());
    return Failed(utils::OsError("rename", path, err));
  }
  StorageResp out;
  // The web path leaves out "public": "public/storage/a.png" is reported as "/storage/a.png".
  out.Path = path_kept.substr(std::string_view("public").size());
  out.Domain = core::Env.Current().Storage.Local.Domain;
  out.Name = name;
  return out;
}

// ---- OSS ----

void OssClass::Init() {
  // An endpoint without a scheme is taken as https, so ParseEndpoint receives a full address.
  std::string endpoint = settings_.Endpoint;
  if (endpoint.find("://") == std::string::npos) endpoint = "https://" + endpoint;
  auto [ep, err] = sign::ParseEndpoint(endpoint);
  if (err.ok() && !ValidHost(ep.Host, true)) err = utils::Error("OSS endpoint 无效: " + settings_.Endpoint);
  if (!err.ok()) {
    LogFailure("OSS 初始化错误", err);
    // Drops a client from an earlier Init, so later calls report a missing client and do not use
    // outdated settings.
    client_.reset();
    return;
  }
  // Filled completely before it is assigned to client_, and it carries its own copy of the
  // settings that Send signs with.
  auto c = std::make_shared<Client>();
  c->Scheme = ep.Scheme;
  c->Host = ep.Host;
  c->PathStyle = IsIpLiteral(ep.Host);
  c->Settings = settings_;
  client_ = std::move(c);
}

std::string OssClass::Path() const { return BuildPath(settings_.Path); }

std::string OssClass::Domain() const {
  if (!settings_.Domain.empty()) return settings_.Domain;
  if (client_ && settings_.Endpoint.find("://") != std::string::npos) {
    // An endpoint with its own scheme (a gateway or a test double) serves under that scheme.
    return client_->PathStyle ? client_->Scheme + "://" + client_->Host + "/" + settings_.Bucket
                              : client_->Scheme + "://" + settings_.Bucket + "." + client_->Host;
  }
  return db::DefaultOssAddress(settings_.Bucket, settings_.Endpoint);
}

ObjectReply OssClass::Send(std::string_view verb, std::string_view key, std::string_view sub_resource,
                           std::string body, std::string content_type) const {
  // Dereferenced without a test: callers must make sure that client_ is set, as Bucket,
  // BucketExists and Upload do.
  const Client& c = *client_;
  const std::string& bucket = c.Settings.Bucket;
  // An IP address cannot carry the bucket as a subdomain, so the bucket becomes the first path
  // segment there.
  std::string url = c.PathStyle ? c.Scheme + "://" + c.Host + "/" + bucket + "/"
                                : c.Scheme + "://" + bucket + "." + c.Host + "/";
  url += EncodeKey(key);
  if (!sub_resource.empty()) url += "?" + std::string(sub_resource);

  sign::OssCall call;
  call.Verb = std::string(verb);
  call.ContentType = content_type;
  // One timestamp for both the signature and the Date header; the provider recomputes the
  // signature from the header, so they must be equal.
  call.Date = sign::HttpDate(core::NowUnix());
  call.Bucket = bucket;
  // The signature takes the key unencoded, while the URL carries it encoded.
  call.Object = std::string(key);
  // A sub-resource in the query is part of what gets signed, so it has to appear in both places.
  if (!sub_resource.empty()) call.SubResources[std::string(sub_resource)] = "";

  utils::CurlRequest rq;
  rq.Method = call.Verb;
  rq.Url = std::move(url);
  // Always set: the client would otherwise send its own type, which the signature does not cover.
  rq.Headers["Content-Type"] = content_type;
  rq.Headers["Date"] = call.Date;
  rq.Headers["Authorization"] = sign::OssAuthorization(c.Settings.AccessKeyId, c.Settings.AccessKeySecret, call);
  rq.Client.ConnectTimeout = std::chrono::seconds(30);
  rq.Client.Timeout = std::chrono::seconds(120);
  return SendRequest(std::move(rq), std::move(body));
}

namespace {
// A transport error is passed on as it is, since there is no answer to quote then. Otherwise the
// status is combined with the code, message and request id from the XML body.
utils::Error OssServiceError(const ObjectReply& r) {
  if (!r.Error.ok()) return r.Error;
  return utils::Error("oss: service returned error: StatusCode=" + std::to_string(r.Status) +
                      ", ErrorCode=" + XmlTag(r.Body, "Code") + ", ErrorMessage=\"" + XmlTag(r.Body, "Message") +
                      "\", RequestId=" + XmlTag(r.Body, "RequestId"));
}
}  // namespace

// Looks the bucket up and tries to create it when the lookup does not confirm it. An empty result
// means no client or an invalid name. A failed lookup or creation is logged and the name still
// returned, so the PUT that follows brings its own error to the caller.
std::string OssClass::Bucket() const {
  if (!client_) return {};
  const std::string& bucket = settings_.Bucket;
  // A name outside the provider's rules cannot form an address: no request is sent for it.
  if (!ValidOssBucket(bucket)) {
    LogFailure("OSS Bucket 获取错误", utils::Error("oss: invalid bucket name \"" + bucket + "\""));
    return {};
  }
  bool exists = false;
  auto info = Send("GET", "", "bucketInfo", "", "");
  if (info.Error.ok() && info.Status == 200) {
    exists = true;
  } else if (!info.Error.ok() || info.Status != 404) {
    LogFailure("OSS Bucket 初始化错误", OssServiceError(info));
  }
  if (!exists) {
    auto made = Send("PUT", "", "",
                     "<CreateBucketConfiguration><StorageClass>Standard</StorageClass></CreateBucketConfiguration>",
                     "application/xml");
    if (!made.Error.ok() || made.Status != 200) LogFailure("OSS Bucket 创建错误", OssServiceError(made));
  }
  return bucket;
}

// Asks without creating anything. A 404 is a valid answer, exists false and no error; other
// failures return an error, with exists false as well.
utils::Error OssClass::BucketExists(bool& exists) const {
  exists = false;
  if (!client_) return utils::Error("OSS 客户端未初始化");
  if (!ValidOssBucket(settings_.Bucket)) return utils::Error("oss: invalid bucket name \"" + settings_.Bucket + "\"");
  auto info = Send("GET", "", "bucketInfo", "", "");
  if (info.Error.ok() && info.Status == 200) exists = true;
  else if (!info.Error.ok() || info.Status != 404) return OssServiceError(info);
  return {};
}

// Checks that need no network come first, and the stream is not read until Bucket has returned a
// name.
StorageResp OssClass::Upload(utils::Reader& content) const {
  if (auto e = CheckParams(); !e.ok()) return Failed(e);
  if (!client_) return Failed(utils::Error("OSS 客户端未初始化"));
  const std::string key = BuildPath(settings_.Path, true);
  if (Bucket().empty()) return Failed(utils::Error("OSS Bucket 获取失败"));
  // The lambda borrows key by reference, which holds because PutObject calls it before returning.
  return PutObject(content, key, Domain(), [&](std::string body) {
    auto put = Send("PUT", key, "", std::move(body), ContentType(params_.Ext));
    return !put.Error.ok() || put.Status != 200 ? OssServiceError(put) : utils::Error();
  });
}

// ---- COS ----

void CosClass::Init() {
  // Cleared first, so each early return below leaves the driver without a client, the state other
  // methods test for.
  client_.reset();
  auto c = std::make_shared<Client>();
  c->BucketUrl = db::DefaultCosAddress(settings_.Bucket, settings_.AppId, settings_.Region);
  c->Settings = settings_;
  auto [ep, err] = sign::ParseEndpoint(c->BucketUrl);
  if (err.ok() && !ValidHost(ep.Host, false)) err = utils::Error("parse \"" + c->BucketUrl + "\": invalid host");
  // An override changes only where requests go (Base). BucketUrl keeps the regular address, which
  // Domain and the error texts use, and it must be valid even when an override is set.
  if (err.ok() && !endpoint_.empty()) {
    auto [over, over_err] = sign::ParseEndpoint(endpoint_);
    if (!over_err.ok()) err = over_err;
    else ep = over;
  }
  if (!err.ok()) {
    LogFailure("COS URL 解析错误", err);
    return;
  }
  c->Base = ep.Url();
  client_ = std::move(c);
}

// Without a client it refers to a static empty string, since a reference to a temporary would
// dangle.
const std::string& CosClass::BucketUrl() const {
  static const std::string none;
  return client_ ? client_->BucketUrl : none;
}

std::string CosClass::Path() const { return BuildPath(settings_.Path); }

// The default address is built from the same three settings as BucketUrl, so a driver without a
// client reports the same domain.
std::string CosClass::Domain() const {
  if (!settings_.Domain.empty()) return settings_.Domain;
  return client_ ? client_->BucketUrl : db::DefaultCosAddress(settings_.Bucket, settings_.AppId, settings_.Region);
}

ObjectReply CosClass::Send(std::string_view method, std::string_view key, utils::Map extra_headers,
                           std::string body, std::string content_type) const {
  const Client& c = *client_;
  utils::CurlRequest rq;
  rq.Method = std::string(method);
  rq.Url = c.Base + "/" + EncodeKey(key);
  // The caller's headers go in first, so the content type set next replaces one they may contain.
  rq.Headers = std::move(extra_headers);
  rq.Headers["Content-Type"] = content_type;

  sign::CosCall call;
  call.Method = std::string(method);
  call.Path = "/" + std::string(key);
  call.Headers["host"] = c.Base.substr(c.Base.find("://") + 3);
  if (!content_type.empty()) call.Headers["content-type"] = content_type;
  // The x-cos- headers, such as the access setting used when creating a bucket, are signed too, so
  // they have to be in rq.Headers before this loop runs.
  for (const auto& kv : rq.Headers)
    if (kv.key().starts_with("x-cos-")) call.Headers[std::string(kv.key())] = utils::cast::String(kv.value());
  call.Start = core::NowUnix();
  // The signature is valid for an hour, well beyond the 100 seconds the request may take.
  call.End = call.Start + 3600;
  rq.Headers["Authorization"] = sign::SignCos(c.Settings.SecretId, c.Settings.SecretKey, call).Authorization;
  rq.Client.Timeout = std::chrono::seconds(100);
  return SendRequest(std::move(rq), std::move(body));
}

namespace {
// An answer to HEAD has no body, so code, message and request id stay empty there and the status
// has to tell the reason.
utils::Error CosServiceError(std::string_view method, std::string_view url, const ObjectReply& r) {
  if (!r.Error.ok()) return r.Error;
  std::string code = XmlTag(r.Body, "Code");
  return utils::Error(std::string(method) + " " + std::string(url) + ": " + std::to_string(r.Status) + " " + code +
                      "(Message: " + XmlTag(r.Body, "Message") + ", RequestId: " + XmlTag(r.Body, "RequestId") + ")");
}
}  // namespace

// Returns false only when there is no client. A failed lookup or creation is logged and the result
// is still true; the caller's own request then shows whether the bucket works.
bool CosClass::Object() const {
  if (!client_) return false;
  bool exists = false;
  auto head = Send("HEAD", "", {}, "", "");
  if (head.Error.ok() && head.Status == 200) {
    exists = true;
  } else if (!head.Error.ok() || head.Status != 404) {
    LogFailure("COS Bucket 查询失败", CosServiceError("HEAD", client_->BucketUrl, head));
  }
  if (!exists) {
    // Created readable for everyone, so stored files can be opened through their plain address.
    auto made = Send("PUT", "", {{"x-cos-acl", "public-read"}}, "", "");
    if (!made.Error.ok() || made.Status != 200) LogFailure("COS Bucket 创建失败", CosServiceError("PUT", client_->BucketUrl, made));
  }
  return true;
}

// Leaves the bucket as it is, unlike Object: 200 means it exists, 404 that it does not, and
// anything else is returned as an error.
utils::Error CosClass::BucketExists(bool& exists) const {
  exists = false;
  if (!client_) return utils::Error("COS 客户端未初始化");
  auto head = Send("HEAD", "", {}, "", "");
  if (head.Error.ok() && head.Status == 200) exists = true;
  else if (!head.Error.ok() || head.Status != 404) return CosServiceError("HEAD", client_->BucketUrl, head);
  return {};
}

// Parameters are checked before Object, which may send up to two requests of its own. The stream
// is read after that, inside PutObject.
StorageResp CosClass::Upload(utils::Reader& content) const {
  if (auto e = CheckParams(); !e.ok()) return Failed(e);
  if (!Object()) return Failed(utils::Error("COS 客户端未初始化"));
  const std::string key = BuildPath(settings_.Path, true);
  return PutObject(content, key, Domain(), [&](std::string body) {
    auto put = Send("PUT", key, {}, std::move(body), ContentType(params_.Ext));
    return !put.Error.ok() || put.Status != 200 ? CosServiceError("PUT", client_->BucketUrl + "/" + EncodeKey(key), put)
                                          : utils::Error();
  });
}

// ---- the service ----

void StorageClass::Init() {
  // Held for the whole rebuild, the COS bucket request included, so Hash and SetCosEndpoint wait
  // until it is done.
  std::lock_guard lk(mu_);
  auto conf = core::Env.Get();
  // Only the storage section is put into the current settings. The local driver reads its domain
  // from there at each upload, so it has to match the section the drivers are built from.
  core::Env.Adopt([&](core::types::EnvConfig& c) { c.Storage = conf.Storage; });
  hash_ = conf.Storage.Hash;
  const auto& engine = conf.Storage.Engine;
  if (engine == "cos") {
    // Each rebuild makes a new object and publishes it after its Init, so an upload still holding
    // the old driver finishes with the old settings.
    auto d = std::make_shared<CosClass>(conf.Storage.Cos, cos_endpoint_);
    d->Init();
    COS.Store(d);
    // Looks the bucket up, and creates it if needed, at start; the OSS driver does this at upload
    // time.
    d->Object();
    Storage.Store(d);
    return;
  }
  if (engine == "oss") {
    auto d = std::make_shared<OssClass>(conf.Storage.Oss);
    d->Init();
    OSS.Store(d);
    Storage.Store(d);
    return;
  }
  // Any other engine name ends up here, so the service always has a driver. The comparison is
  // exact: "COS" in capitals also selects local disk.
  auto d = std::make_shared<LocalStorageClass>();
  LocalStorage.Store(d);
  Storage.Store(d);
}

void StorageClass::Watcher() {
  auto conf = core::Env.Get();
  // Taken over even when the hash is unchanged; the comparison decides only whether the drivers
  // are rebuilt.
  core::Env.Adopt([&](core::types::EnvConfig& c) { c.Storage = conf.Storage; });
  // Hash has released the lock again by the time Init takes it.
  if (Hash() == conf.Storage.Hash) return;
  Init();
}

// Returns a copy made under the lock, so a rebuild on another thread cannot change it while the
// caller reads it.
std::string StorageClass::Hash() const {
  std::lock_guard lk(mu_);
  return hash_;
}

// Takes effect at the next Init that builds a COS driver; one already built keeps its address.
void StorageClass::SetCosEndpoint(std::string url) {
  std::lock_guard lk(mu_);
  cos_endpoint_ = std::move(url);
}

}  // namespace service
