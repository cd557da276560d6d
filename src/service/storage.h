#pragma once
// File storage: uploads kept on the local disk under public/storage, in an Alibaba Cloud OSS
// bucket or in a Tencent Cloud COS bucket, behind one interface. The current driver follows the
// `storage` section of the environment settings and is rebuilt when that section's hash changes.
//
// The shared drivers are never changed by an upload: each selector (Dir, Name, Ext) returns a
// copy that carries its own choices, so concurrent uploads never mix them.
//
//   auto r = service::Storage->Dir("avatar")->Name("u1")->Ext("png")->Upload(reader);
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "core/settings.h"
#include "utils/error.h"
#include "utils/file.h"

namespace service {

// The choices of one upload; empty means the default applies.
struct StorageParams {
  std::string Dir;   // ends in "/" when set
  std::string Name;  // without extension
  std::string Ext;   // begins with "." when set
  bool Keep = false;  // never replace a stored file: a taken name gets a short random suffix
};

// The result of one upload.
struct StorageResp {
  utils::Error Error;
  std::string Path;    // begins with "/"
  std::string Domain;  // scheme and host under which Path is served
  std::string Name;    // last segment of the stored path, extension included
};

class StorageAPI {
 public:
  virtual ~StorageAPI() = default;

  // Selectors: a copy of this driver with the choice made; the driver itself is not changed.
  // A non-empty directory gains a trailing "/", a non-empty extension a leading ".".
  std::shared_ptr<StorageAPI> Dir(std::string_view dir) const;
  std::shared_ptr<StorageAPI> Ext(std::string_view ext) const;
  std::shared_ptr<StorageAPI> Name(std::string_view name) const;
  // Keeps what is stored under the built path (local disk): the upload takes a free name
  // instead, which the result names.
  std::shared_ptr<StorageAPI> Keep() const;

  // Stores the whole stream at the built path.
  virtual StorageResp Upload(utils::Reader& content) const = 0;
  StorageResp Upload(std::string_view content) const;

  // The built path (local) or object key (OSS, COS) for the current choices and time.
  virtual std::string Path() const = 0;

  const StorageParams& Params() const { return params_; }

 protected:
  virtual std::shared_ptr<StorageAPI> Clone() const = 0;
  // The path of the root segments, the directory (or the date folders) and the name (or the
  // milliseconds) with the extension. Empty and dot segments are dropped.
  // `for_upload`: a name left empty becomes a millisecond number no earlier upload of this
  // process took, so two uploads in one millisecond never share a file.
  std::string BuildPath(std::string_view root, bool for_upload = false) const;
  // Refuses choices that could leave the root or break a path or address: "/" or "\" in name
  // or extension, and NUL or control characters anywhere.
  utils::Error CheckParams() const;

  StorageParams params_;
};

// The local disk under public/storage of the working directory.
class LocalStorageClass : public StorageAPI {
 public:
  StorageResp Upload(utils::Reader& content) const override;
  using StorageAPI::Upload;
  std::string Path() const override;

 protected:
  std::shared_ptr<StorageAPI> Clone() const override { return std::make_shared<LocalStorageClass>(*this); }
};

// A signed request to an object store: where it goes and what it answered.
struct ObjectReply {
  int Status = 0;
  std::string Body;
  utils::Error Error;  // transport failure only
};

// Alibaba Cloud OSS.
class OssClass : public StorageAPI {
 public:
  // The client's part: endpoint, keys, bucket settings. Read-only after Init.
  struct Client {
    std::string Scheme, Host;  // from oss/endpoint ("https" when it names no scheme)
    bool PathStyle = false;    // an IP endpoint is addressed as <host>/<bucket>/<key>
    core::types::OSS Settings;
  };

  explicit OssClass(core::types::OSS settings) : settings_(std::move(settings)) {}
  // Makes the client from oss/endpoint and the keys; a failure is logged and leaves no client.
  void Init();
  // Tests (and if need be creates) the bucket; the bucket name when usable, else empty.
  std::string Bucket() const;
  // Asks whether the bucket exists, creating nothing; `exists` is set when the query worked.
  utils::Error BucketExists(bool& exists) const;
  StorageResp Upload(utils::Reader& content) const override;
  using StorageAPI::Upload;
  std::string Path() const override;

  bool HasClient() const { return client_ != nullptr; }
  // Domain of the uploads: oss/domain, else "https://" + bucket + "." + endpoint.
  std::string Domain() const;

 protected:
  std::shared_ptr<StorageAPI> Clone() const override { return std::make_shared<OssClass>(*this); }

 private:
  ObjectReply Send(std::string_view verb, std::string_view key, std::string_view sub_resource,
                   std::string body, std::string content_type) const;

  core::types::OSS settings_;
  std::shared_ptr<const Client> client_;
};

// Tencent Cloud COS.
class CosClass : public StorageAPI {
 public:
  struct Client {
    std::string BucketUrl;  // https://<bucket>-<app id>.cos.<region>.<provider domain>
    std::string Base;       // where the requests go: the bucket's address or the override
    core::types::COS Settings;
  };

  // `endpoint`: where the requests go instead of the bucket's address (empty: the bucket's).
  explicit CosClass(core::types::COS settings, std::string endpoint = {})
      : settings_(std::move(settings)), endpoint_(std::move(endpoint)) {}
  // Forms and checks the bucket's address; a failure is logged and leaves no client.
  void Init();
  // Tests (and if need be creates, public-read) the bucket; false without a client.
  bool Object() const;
  // Asks whether the bucket exists, creating nothing; `exists` is set when the query worked.
  utils::Error BucketExists(bool& exists) const;
  StorageResp Upload(utils::Reader& content) const override;
  using StorageAPI::Upload;
  std::string Path() const override;

  bool HasClient() const { return client_ != nullptr; }
  const std::string& BucketUrl() const;
  // Domain of the uploads: cos/domain, else the bucket's address.
  std::string Domain() const;

 protected:
  std::shared_ptr<StorageAPI> Clone() const override { return std::make_shared<CosClass>(*this); }

 private:
  ObjectReply Send(std::string_view method, std::string_view key, utils::Map extra_headers,
                   std::string body, std::string content_type) const;

  core::types::COS settings_;
  std::string endpoint_;
  std::shared_ptr<const Client> client_;
};

// One current driver, replaced in one step; each use takes its own copy of the pointer.
template <class T>
class DriverHolder {
 public:
  std::shared_ptr<T> Load() const { return p_.load(); }
  void Store(std::shared_ptr<T> d) { p_.store(std::move(d)); }
  std::shared_ptr<T> operator->() const {
    auto d = Load();
    if (!d) throw std::logic_error("storage service used before it was started");
    return d;
  }
  explicit operator bool() const { return p_.load() != nullptr; }

 private:
  std::atomic<std::shared_ptr<T>> p_;
};

// The current driver and the last driver built of each kind.
inline DriverHolder<StorageAPI> Storage;
inline DriverHolder<LocalStorageClass> LocalStorage;
inline DriverHolder<OssClass> OSS;
inline DriverHolder<CosClass> COS;

class StorageClass {
 public:
  // Builds the driver of the current settings ("cos", "oss", anything else local).
  void Init();
  // Takes the live section; rebuilds only when its hash differs from the last build's.
  void Watcher();
  std::string Hash() const;

  // Where COS requests go instead of the bucket's address (an explicit http or https scheme);
  // empty: the bucket's address. Applies from the next build.
  void SetCosEndpoint(std::string url);

 private:
  mutable std::mutex mu_;
  std::string hash_;
  std::string cos_endpoint_;
};
inline StorageClass StorageInst;

}  // namespace service
