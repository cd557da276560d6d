/*
 * Serves uploads, random pictures, emoji lists and the conversion of a remote picture to base64.
 * Upload checks the file against the FILE_UPLOAD setting and hands it to the storage driver. Rand
 * and Emoji read folders below public/, where a subfolder holds files and a plain file holds one
 * entry per line. Rand resizes a local pick on the handler's thread and keeps the result in
 * memory, while a remote pick is fetched on the event loop and resized in a pool. Both paths draw
 * on the one `resizing` count, and a picture that cannot be resized goes out unchanged.
 */
#include "api/control/file.h"

#include <dlfcn.h>
#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <unordered_map>

#include <fmt/format.h>

#include "api/deferred.h"
#include "api/meta.h"
#include "cache/lookups.h"
#include "core/env.h"
#include "core/log.h"
#include "core/params.h"
#include "model/base.h"
#include "model/config.h"
#include "server/core_request.h"
#include "service/storage.h"
#include "utils/cipher.h"
#include "utils/curl.h"
#include "utils/mime.h"
#include "utils/rand.h"
#include "utils/regex.h"
#include "utils/text.h"
#include "utils/thread_pool.h"
#include "utils/mutex.h"

namespace control {

namespace fs = std::filesystem;

namespace {

// Relative to the working directory. Both folders must stay below "public": Address replaces that
// word in the path, and ReadLocal refuses files outside it.
constexpr const char* kRandDir = "public/assets/rand/";
constexpr const char* kEmojiDir = "public/assets/emoji/";

// Page and script types a browser or a front web server would run from the site's origin.
bool PageType(std::string_view ext) {
  // Compared in lower case and without the dot, so the caller passes "html", not ".html".
  static constexpr std::string_view kPages[] = {"html", "htm", "xhtml", "shtml", "js", "mjs"};
  std::string lower = utils::ToLower(ext);
  return std::find(std::begin(kPages), std::end(kPages), lower) != std::end(kPages);
}

// Whether any part of a stored file name after a dot is a page, script or banned type: a server
// in front may go by any of them ("a.php.png"), and a name without its own extension keeps the
// one the `name` field gave it.
bool RunnableName(std::string_view name) {
  // Each step takes the text between one dot and the next. "a.php.png" gives "php" and then "png",
  // so the first already decides; the text before the first dot is not looked at.
  for (auto dot = name.find('.'); dot != std::string_view::npos; dot = name.find('.', dot + 1)) {
    std::string_view part = name.substr(dot + 1, name.find('.', dot + 1) - (dot + 1));
    std::string bare = utils::ToLower(utils::TrimSpace(part));
    if (utils::Banned(bare) || PageType(bare)) return true;
  }
  return false;
}

// Looks for a whole ".." between separators, with the backslash counted as one: "a/../b" and
// "a\.." are found, "a..b" is not. The loop runs while `start` equals the size too, so the part
// after the last separator is also compared.
bool HasParentStep(std::string_view p) {
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = p.size();
    if (p.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// Splits at line feeds and drops a carriage return before them, so "a\r\nb" gives "a" and "b".
// `ok` is false, and the list empty, when the file cannot be opened.
std::vector<std::string> FileLines(const fs::path& p, bool& ok) {
  std::ifstream f(p, std::ios::binary);
  ok = static_cast<bool>(f);
  std::string text((std::istreambuf_iterator<char>(f)), {});
  std::vector<std::string> out;
  if (!ok) return out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// The files below `dir`, depth first in name order; false when it cannot be walked.
bool WalkFiles(const fs::path& dir, std::vector<fs::path>& out) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // The error_code forms do not throw; a failure while listing ends the loop and is reported
  // below. Files gathered before a failure stay in `out`, so a caller that ignores the result
  // still gets those.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return false;
  // A directory iterator has no defined order; sorting makes the reply the same from one request
  // to the next.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    if (e.is_directory(ec)) {
      if (!WalkFiles(e.path(), out)) return false;
    } else {
      out.push_back(e.path());
    }
  }
  return true;
}

struct Listing {
  std::vector<std::string> dirs, files;  // names, each sorted
};
// Lists a single level and returns bare names without the folder. On an error `out` may hold part
// of the names, so callers stop there.
utils::Error ReadListing(const std::string& dir, Listing& out) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) out.dirs.push_back(it->path().filename().string());
    else out.files.push_back(it->path().filename().string());
  }
  if (ec) return utils::Error("open " + dir + ": " + ec.message());
  std::sort(out.dirs.begin(), out.dirs.end());
  std::sort(out.files.begin(), out.files.end());
  return {};
}

// A file of these folders as its address: its path with the first "public" replaced by the site.
std::string Address(const fs::path& p, const std::string& domain) {
  std::string s = p.generic_string();
  auto at = s.find("public");
  if (at != std::string::npos) s.replace(at, 6, domain);
  return s;
}

// An entry of the random pool: the address, and the file behind a local one.
struct RandEntry {
  std::string text;
  fs::path file;
};

// The bytes of a local file, provided it really lies below public/ (no link leads out).
utils::Error ReadLocal(const fs::path& p, std::string& out) {
  std::error_code ec;
  auto root = fs::weakly_canonical("public", ec);
  auto real = fs::weakly_canonical(p, ec);
  // Both paths have their links resolved first, so this compares real places. A file in
  // public/assets/rand gives "assets/rand/1.jpg"; a link to a file elsewhere gives a path that
  // starts with ".." and is refused.
  auto rel = real.lexically_relative(root);
  if (ec || rel.empty() || rel.native().starts_with("..")) return utils::Error("文件路径无效");
  std::ifstream f(real, std::ios::binary);
  if (!f) return utils::Error("open " + p.generic_string() + ": no such file");
  out.assign(std::istreambuf_iterator<char>(f), {});
  return {};
}

utils::CurlRequest FetchRequest(const std::string& url) {
  utils::CurlRequest rq;
  rq.Url = url;
  rq.Method = "GET";
  rq.Client.Timeout = std::chrono::seconds(FileClass::kFetchSeconds);
  rq.Client.MaxBodyBytes = FileClass::kFetchBytes;
  // Read for each fetch, so a change of the setting applies from the next request on.
  rq.Client.PublicOnly = !core::Env.ProxyPrivate.load();
  return rq;
}

// One set for Rand and ToBase64, so the fetches of an address through either of them count against
// the same limits.
api::WaitSlots& FetchSlots() {
  static api::WaitSlots slots(FileClass::kMaxFetchesPerAddress, FileClass::kMaxFetches);
  return slots;
}

// libvips and the many libraries behind it (about 9 MB resident) are loaded with the first
// image to compress, not at start: most processes never compress one. Null when the library
// cannot be loaded or started; images then pass unchanged.
struct VipsApi {
  // Each member takes its type from the header's declaration, so calls are checked by the compiler
  // though the program is not linked against the library.
  decltype(&vips_version) version;
  decltype(&vips_init) init;
  decltype(&vips_error_clear) error_clear;
  decltype(&vips_foreign_find_load_buffer) find_load_buffer;
  decltype(&vips_image_new_from_buffer) new_from_buffer;
  decltype(&vips_resize) resize;
  decltype(&vips_extract_area) extract_area;
  decltype(&vips_pngsave_buffer) pngsave_buffer;
  decltype(&vips_gifsave_buffer) gifsave_buffer;
  decltype(&vips_tiffsave_buffer) tiffsave_buffer;
  decltype(&vips_magicksave_buffer) magicksave_buffer;
  decltype(&vips_jpegsave_buffer) jpegsave_buffer;
  decltype(&g_free) free;
  decltype(&g_object_unref) object_unref;
};

const VipsApi* Vips() {
  // The static runs this once, also when several threads come first together. A failure is kept as
  // well: after a null the library is not tried again until the process restarts.
  static const VipsApi* const api = []() -> const VipsApi* {
    // RTLD_NOW makes an unresolved symbol fail here rather than at some later call. The handle is
    // never closed, because the pointers taken from it are used until the process ends.
    void* lib = ::dlopen(VIPS_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = ::dlerror();
      core::Log.Error({{"error", why ? why : ""}}, "图片库无法加载，图片不压缩");
      return nullptr;
    }
    static VipsApi a;
    bool found = true;
    // Looks up one function and casts it to the type of its member; a single missing name leaves
    // `found` false for good.
    auto bind = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
      found = found && fn != nullptr;
    };
    bind(a.version, "vips_version");
    bind(a.init, "vips_init");
    bind(a.error_clear, "vips_error_clear");
    bind(a.find_load_buffer, "vips_foreign_find_load_buffer");
    bind(a.new_from_buffer, "vips_image_new_from_buffer");
    bind(a.resize, "vips_resize");
    bind(a.extract_area, "vips_extract_area");
    bind(a.pngsave_buffer, "vips_pngsave_buffer");
    bind(a.gifsave_buffer, "vips_gifsave_buffer");
    bind(a.tiffsave_buffer, "vips_tiffsave_buffer");
    bind(a.magicksave_buffer, "vips_magicksave_buffer");
    bind(a.jpegsave_buffer, "vips_jpegsave_buffer");
    // The two GLib functions come through the same handle, since dlsym also searches the libraries
    // that the opened one depends on.
    bind(a.free, "g_free");
    bind(a.object_unref, "g_object_unref");
    // the ABI check of VIPS_INIT: the library must be the one these headers describe
    if (!found || a.version(3) - a.version(5) != VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE || a.init("server") != 0) {
      core::Log.Error({{"library", VIPS_SONAME}}, "图片库版本不符或无法启动，图片不压缩");
      return nullptr;
    }
    return &a;
  }();
  return api;
}

// The picture's own sides, read from its header; zeros when it does not decode.
std::pair<int, int> SourceSize(std::string_view image) {
  const VipsApi* vips = Vips();
  if (!vips) return {0, 0};
  // libvips decodes lazily, so opening reads the header and leaves the pixels alone. The trailing
  // null ends the variable argument list.
  VipsImage* in = vips->new_from_buffer(image.data(), image.size(), "", nullptr);
  if (!in) {
    vips->error_clear();
    return {0, 0};
  }
  std::pair<int, int> wh{in->Xsize, in->Ysize};
  vips->object_unref(in);
  return wh;
}

// Resizes under way in the whole process, on handler threads and in the pool together.
std::atomic<int> resizing{0};

// Claims a slot without waiting. A failed exchange reloads `n`, so the bound is tested again on
// each round and the count never passes it, not even for a moment. Each true must be matched by
// one GiveResize.
bool TakeResize() {
  int n = resizing.load();
  while (n < FileClass::kMaxResizes)
    if (resizing.compare_exchange_weak(n, n + 1)) return true;
  return false;
}
void GiveResize() { resizing.fetch_sub(1); }

// Fetched pictures are resized here, never on the event loop's thread (the shared executor
// would run a task on the caller's thread when its queue is full); TakeResize keeps it from
// queueing.
utils::ThreadPool& ResizePool() {
  static utils::ThreadPool pool([] {
    utils::ThreadPool::Options o;
    o.name = "resize";
    o.threads = FileClass::kMaxResizes;
    return o;
  }());
  return pool;
}

// Resized forms of local files, the most recently used kept within both bounds.
class ResizedCache {
 public:
  // A hit moves the node to the front. splice keeps iterators valid, so `at_` needs no change. The
  // value is copied while the lock is held, as an eviction may free the node right after.
  bool Get(const std::string& key, std::string& out) {
    utils::MutexLock lk(mu_);
    auto it = at_.find(key);
    if (it == at_.end()) return false;
    order_.splice(order_.begin(), order_, it->second);
    out = it->second->second;
    return true;
  }
  void Put(const std::string& key, const std::string& value) {
    size_t cost = key.size() + value.size();
    if (cost > FileClass::kResizedBytes / 8) return;  // one picture never takes the room of many
    utils::MutexLock lk(mu_);
    // Two threads may have made the same form at once. The second is dropped, which keeps one node
    // per key and `bytes_` right.
    if (at_.contains(key)) return;
    order_.emplace_front(key, value);
    at_[key] = order_.begin();
    bytes_ += cost;
    // Evicts from the least recently used end until both bounds hold. The limit on a single entry
    // above means the new one does not push itself out over its bytes.
    while (order_.size() > FileClass::kResizedEntries || bytes_ > FileClass::kResizedBytes) {
      // `last` points into the list, so its sizes and its key are used before pop_back frees the
      // node.
      auto& last = order_.back();
      bytes_ -= last.first.size() + last.second.size();
      at_.erase(last.first);
      order_.pop_back();
    }
  }
  // A file's sides, kept among the forms under the file's own key.
  bool GetSides(const std::string& key, int& width, int& height) {
    std::string v;
    if (!Get(key, v) || v.size() != 2 * sizeof(int)) return false;
    std::memcpy(&width, v.data(), sizeof width);
    std::memcpy(&height, v.data() + sizeof width, sizeof height);
    return true;
  }
  void PutSides(const std::string& key, int width, int height) {
    // The raw bytes of the two ints, width first. They never leave this process, so byte order
    // does not matter.
    std::string v(2 * sizeof(int), '\0');
    std::memcpy(v.data(), &width, sizeof width);
    std::memcpy(v.data() + sizeof width, &height, sizeof height);
    Put(key, v);
  }

 private:
  utils::Mutex mu_;
  std::list<std::pair<std::string, std::string>> order_ GUARDED_BY(mu_);  // most recent first
  // Points into `order_`: the two always hold the same keys and must change together under the
  // lock.
  std::unordered_map<std::string, std::list<std::pair<std::string, std::string>>::iterator> at_ GUARDED_BY(mu_);
  // The sum of key and value sizes over `order_`; Put adds to it and eviction takes the same
  // amount off.
  size_t bytes_ GUARDED_BY(mu_) = 0;
};

ResizedCache& Resizes() {
  static ResizedCache cache;
  return cache;
}

// The box a random image is asked in; `asked` false without a size.
struct ResizeAsk {
  bool asked = false;
  // Rand puts kMaxSide + 1 here for numbers too long to parse, which the range checks then refuse.
  int width = 0, height = 0;
  // `ext` is lower case without its dot and picks the output format; `mode` is "fill", "resize"
  // or, for any other text, fit.
  std::string ext, mode;
};

// A local file's picture resized, from memory when the same file (path, size and modification
// time) was resized to the same clamped box by the same mode before.
std::string ResizeLocal(const fs::path& file, std::string body, const ResizeAsk& ask) {
  if (ask.width <= 0 || ask.height <= 0 || ask.width > FileClass::kMaxSide || ask.height > FileClass::kMaxSide)
    return body;
  std::error_code ec;
  auto mtime = fs::last_write_time(file, ec);
  // Without a modification time a changed file could not be told from the old one, so nothing is
  // looked up or stored.
  if (ec) return body;
  // the file's sides are kept too, so that a resized form is found without a decode
  std::string file_key = fmt::format("{}\n{}\n{}", file.generic_string(), body.size(), mtime.time_since_epoch().count());
  std::string out;
  int sw = 0, sh = 0;
  if (!Resizes().GetSides(file_key, sw, sh)) {
    std::tie(sw, sh) = SourceSize(body);
    if (sw <= 0 || sh <= 0) return body;
    Resizes().PutSides(file_key, sw, sh);
  }
  // The clamped box lets requests that give the same picture share one entry: an 800x600 file
  // asked at 900x300 and at 1000x300 is kept once, as 800x300. The output format is not in the
  // key, as it follows from the file's extension and thus from its path.
  std::string key = fmt::format("{}\n{}x{}\n{}", file_key, std::min(ask.width, sw), std::min(ask.height, sh), ask.mode);
  if (Resizes().Get(key, out)) return out;
  // With no slot free the original goes out and is not stored, so a later request can still make
  // the small form.
  if (!TakeResize()) return body;
  out = FileClass::compress(body, ask.width, ask.height, ask.ext, ask.mode);
  GiveResize();
  // Stored even when compress gave the picture back unchanged, which spares the next request the
  // same attempt.
  Resizes().Put(key, out);
  return out;
}

}  // namespace

const utils::Record& SimpleUpload::Describe() {
  static const auto r = utils::Record::Make<SimpleUpload>("SimpleUpload", UTILS_FIELD(SimpleUpload, Path),
                                                          UTILS_FIELD(SimpleUpload, Name));
  return r;
}


api::Routes FileClass::GenRoute() const {
  return {"file",
          "文件 API",
          {
              {.verb = "GET", .key = "rand", .name = "随机图", .access = api::kCommon,
               .handler = [this](server::Context& c) { Rand(c); }},
              {.verb = "GET", .key = "to-base64", .name = "网络图片转base64", .access = api::kCommon,
               .handler = [this](server::Context& c) { ToBase64(c); }},
              {.verb = "GET", .key = "emoji", .name = "获取表情包", .access = api::kCommon,
               .handler = [this](server::Context& c) { Emoji(c); }},
              {.verb = "POST", .key = "upload", .name = "简单上传", .access = api::kLogin,
               .handler = [this](server::Context& c) { Upload(c); }},
          },
          {}};
}

// ---- upload ----

void FileClass::Upload(server::Context& ctx) const {
  SimpleUpload in;
  server::CoreRequest req(ctx);
  if (auto b = core::Params.Smart(req, &in); !b.Error.ok()) return api::Json(ctx, nullptr, b.Error.message(), 400);
  const server::UploadedFile* file = ctx.FormFile("file");
  if (!file) {
    // Tells a body that could not be parsed from one that simply has no "file" part.
    const auto& e = ctx.MultipartError();
    return api::Json(ctx, nullptr, e.ok() ? "file 不能为空！" : e.message(), 400);
  }
  model::ConfigFileUploadJson conf;
  model::Config row;
  cache::Config.Get("FILE_UPLOAD", conf, row);
  if (!conf.Enable) return api::Json(ctx, nullptr, "文件上传功能已关闭！", 400);

  std::string ext;
  // The extension keeps its dot. A slash after the last dot means the dot belongs to a folder, so
  // "a.b/c" has none.
  if (auto dot = file->filename.rfind('.'); dot != std::string::npos && file->filename.find('/', dot) == std::string::npos)
    ext = file->filename.substr(dot);
  // Size counts units of 1048576 bytes: with 5 the limit is 5242880, and a file of exactly that
  // length still passes.
  if (static_cast<int64_t>(file->data.size()) > conf.Size * 1048576)
    return api::Json(ctx, nullptr, fmt::format("文件大小不能超过 {}MB！", conf.Size), 400);

  // Storage is served from the site's own origin: pages and scripts are never taken, in any part
  // of the stored name, and the setting's type list, when set, is the whole choice.
  std::string bare = ext.empty() ? "" : utils::ToLower(std::string_view(ext).substr(1));
  bool allowed = true;
  if (!utils::TrimSpace(conf.Type).empty()) {
    allowed = false;
    std::string_view types(conf.Type);
    // A file without an extension skips the loop and stays refused once a list is set. With "png,
    // JPG" the file type "jpg" matches, since entries are trimmed and put in lower case.
    while (!bare.empty()) {
      auto comma = types.find(',');
      if (utils::ToLower(utils::TrimSpace(types.substr(0, comma))) == bare) allowed = true;
      if (comma == std::string_view::npos) break;
      types.remove_prefix(comma + 1);
    }
  }
  // The `name` field is joined on before the test, so the name "a.php" with a picture's ".png" is
  // tested as "a.php.png".
  if (!allowed || RunnableName(in.Name + ext)) return api::Json(ctx, nullptr, "不支持上传该类型的文件！", 400);

  std::string folder = in.Path.empty() ? conf.Dir : in.Path;
  // Both are tested, because a name may hold separators just as a folder may.
  if (HasParentStep(folder) || HasParentStep(in.Name)) return api::Json(ctx, nullptr, "文件路径不合法！", 400);

  auto driver = service::Storage.Load();
  if (!driver) return api::Json(ctx, nullptr, "存储服务不可用！", 400);
  auto r = driver->Dir(folder)->Name(in.Name)->Ext(ext)->Keep()->Upload(std::string_view(file->data));
  if (!r.Error.ok()) return api::Json(ctx, nullptr, r.Error.message(), 400);
  model::ElPlusFile out{r.Name, r.Domain + r.Path, static_cast<int64_t>(file->data.size()), ""};
  api::Json(ctx, out, "上传成功！", 200);
}

// ---- rand ----

void FileClass::Rand(server::Context& ctx) const {
  Listing list;
  if (auto e = ReadListing(kRandDir, list); !e.ok()) return api::Json(ctx, nullptr, e.message(), 400);
  auto& p = params(ctx);
  auto text = [&](const char* k) { return p.contains(k) ? utils::cast::String(p.at(k)) : std::string(); };
  auto truthy = [&](const char* k) { return p.contains(k) && utils::cast::Bool(p.at(k)); };
  std::string name = text("name");
  std::string domain = utils::cast::String(get(ctx, "domain"));

  std::vector<RandEntry> pool;
  // Entries from a folder carry their file and are later read from disk; those from a list file
  // carry text alone and are fetched.
  auto add_dir = [&](const std::string& d) {
    std::vector<fs::path> files;
    WalkFiles(fs::path(kRandDir) / d, files);
    for (auto& f : files) pool.push_back({Address(f, domain), f});
  };
  auto add_list = [&](const std::string& f) {
    bool ok;
    for (auto& line : FileLines(fs::path(kRandDir) / f, ok)) pool.push_back({std::move(line), {}});
  };
  // Without a name the whole folder is the pool. A given name must equal one from the listing, so
  // a path such as "../x" matches nothing and ends in the empty answer.
  if (name.empty()) {
    for (auto& d : list.dirs) add_dir(d);
    for (auto& f : list.files) add_list(f);
  } else if (std::find(list.dirs.begin(), list.dirs.end(), name) != list.dirs.end()) {
    add_dir(name);
  } else if (std::find(list.files.begin(), list.files.end(), name) != list.files.end()) {
    add_list(name);
  }
  if (pool.empty()) return api::Json(ctx, nullptr, "无图！", 400);
  // The draw needs at least one entry, which the check above ensures.
  const RandEntry& pick = pool[static_cast<size_t>(utils::Rand.Int(utils::Value(static_cast<int64_t>(pool.size()))))];

  // Both answers need just the address, so they come before any reading or fetching; `json` wins
  // when both are set.
  if (truthy("json")) return api::Json(ctx, utils::Value(pick.text), "随机图！", 200);
  if (truthy("redirect")) return ctx.Redirect(302, pick.text);

  ResizeAsk ask;
  std::string size = ctx.Query("size");
  std::string w, h;
  // Two numbers with something other than digits between them: "200x300" gives 200 and 300, while
  // "200" alone does not match and the picture keeps its size.
  static const auto kSize = utils::regex::Compile(R"((\d+)\D+(\d+))");
  if (kSize && RE2::FullMatch(size, *kSize, &w, &h)) {
    ask.asked = true;
    if (auto dot = pick.text.rfind('.'); dot != std::string::npos) ask.ext = utils::ToLower(pick.text.substr(dot + 1));
    // A mode in the query counts even when empty. Otherwise "100x100" means fill, and "200x100"
    // leaves the mode empty, which compress takes as fit.
    ask.mode = ctx.HasQuery("mode") ? ctx.Query("mode") : (w == h ? "fill" : "");
    // std::stoi throws on numbers beyond an int. Five digits reach 99999 at most and always fit;
    // longer ones become a side that compress refuses.
    ask.width = w.size() > 5 ? kMaxSide + 1 : std::stoi(w);
    ask.height = h.size() > 5 ? kMaxSide + 1 : std::stoi(h);
  }
  if (!pick.file.empty()) {
    std::string body;
    if (auto e = ReadLocal(pick.file, body); !e.ok()) return api::Json(ctx, nullptr, e.message(), 400);
    // `asked` is tested here because ResizeLocal would otherwise spend a file time lookup on a
    // picture wanted as it is.
    if (ask.asked) body = ResizeLocal(pick.file, std::move(body), ask);
    return ctx.Data(200, "image/jpeg", std::move(body));
  }
  // the fetch waits on the event loop, and a resize it needs runs on the resize work
  api::DeferFetch(ctx, FetchSlots(), api::ClientIp(ctx), FetchRequest(pick.text),
                  [ask](const api::Deferred& d, utils::CurlResponse rs) {
                    if (!rs.Error.ok()) return d.Json(nullptr, rs.Error.message(), 400);
                    // The slot is taken before queueing; without one the fetched bytes are
                    // answered as they came.
                    if (!ask.asked || !TakeResize()) return d.Data(200, "image/jpeg", std::move(rs.Byte));
                    // Shared, so that the bytes are still at hand below if the pool does not take
                    // the task.
                    auto body = std::make_shared<std::string>(std::move(rs.Byte));
                    bool queued = ResizePool().Go([d, body, ask] {
                      std::string out = FileClass::compress(*body, ask.width, ask.height, ask.ext, ask.mode);
                      GiveResize();
                      d.Data(200, "image/jpeg", std::move(out));
                    });
                    // The task will never run, so its slot is given back here.
                    if (!queued) {
                      GiveResize();
                      d.Data(200, "image/jpeg", std::move(*body));
                    }
                  });
}

// Returns the picture scaled to the box and encoded again, or an unchanged copy whenever a step
// fails, so callers need no error path. The caller is expected to hold a slot from TakeResize.
std::string FileClass::compress(std::string_view image, int width, int height, std::string_view ext,
                                std::string_view mode) {
  std::string same(image);
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return same;
  const VipsApi* vips = Vips();
  if (!vips) return same;
  // Gives the name of the loader class that recognises the bytes, such as
  // "VipsForeignLoadJpegBuffer". The content decides here, not the extension; a WebP picture
  // matches none of the names below and passes unchanged.
  const char* loader = vips->find_load_buffer(image.data(), image.size());
  if (!loader) {
    vips->error_clear();
    return same;
  }
  std::string_view l(loader);
  bool known = l.find("Jpeg") != l.npos || l.find("Png") != l.npos || l.find("Gif") != l.npos ||
               l.find("Tiff") != l.npos || l.find("Magick") != l.npos;
  if (!known) return same;
  VipsImage* in = vips->new_from_buffer(image.data(), image.size(), "", "access", VIPS_ACCESS_RANDOM, nullptr);
  if (!in) {
    vips->error_clear();
    return same;
  }
  std::string out = same;
  VipsImage *scaled = nullptr, *cut = nullptr;
  double W = in->Xsize, H = in->Ysize;
  // Tested on the header's sides before pixels are decoded, so a small file that claims a huge
  // picture costs little. The product is taken in double because 65536 x 65536 would overflow an
  // int.
  bool ok = W * H <= static_cast<double>(kMaxPixels);
  // a box past the picture's own sides buys no detail, only CPU and bytes
  width = std::min(width, in->Xsize);
  height = std::min(height, in->Ysize);
  if (ok) {
    if (mode == "fill") {
      // The larger ratio covers the box and the overhang is cut evenly. 800x600 into 200x200 has
      // the ratios 0.25 and 0.333, becomes about 267x200, and loses 33 columns on the left and 34
      // on the right.
      double s = std::max(width / W, height / H);
      ok = vips->resize(in, &scaled, s, "kernel", VIPS_KERNEL_LANCZOS3, nullptr) == 0;
      if (ok) {
        // Rounding may leave a scaled side a pixel short of the box; the cut must lie inside the
        // picture or extract_area fails.
        int cw = std::min(width, scaled->Xsize), ch = std::min(height, scaled->Ysize);
        ok = vips->extract_area(scaled, &cut, (scaled->Xsize - cw) / 2, (scaled->Ysize - ch) / 2, cw, ch, nullptr) == 0;
      }
    } else if (mode == "resize") {
      // Each axis has its own ratio, so the box is met exactly and the proportions may change.
      ok = vips->resize(in, &cut, width / W, "vscale", height / H, "kernel", VIPS_KERNEL_LANCZOS3, nullptr) == 0;
    } else {
      // The smaller ratio keeps the whole picture inside the box: 800x600 into 200x200 is scaled
      // by 0.25 to 200x150.
      double s = std::min({width / W, height / H, 1.0});
      ok = vips->resize(in, &cut, s, "kernel", VIPS_KERNEL_LANCZOS3, nullptr) == 0;
    }
  }
  if (ok && cut) {
    void* buf = nullptr;
    size_t len = 0;
    int rc;
    // Extensions not named here, and pictures without one, are written as JPEG.
    if (ext == "png") rc = vips->pngsave_buffer(cut, &buf, &len, nullptr);
    else if (ext == "gif") rc = vips->gifsave_buffer(cut, &buf, &len, nullptr);
    else if (ext == "tif" || ext == "tiff") rc = vips->tiffsave_buffer(cut, &buf, &len, nullptr);
    else if (ext == "bmp") rc = vips->magicksave_buffer(cut, &buf, &len, "format", "bmp", nullptr);
    else rc = vips->jpegsave_buffer(cut, &buf, &len, "Q", 95, nullptr);
    // The buffer belongs to GLib's allocator, so the bytes are copied out and it is released with
    // g_free, not with free or delete.
    if (rc == 0 && buf) out.assign(static_cast<const char*>(buf), len);
    if (buf) vips->free(buf);
  }
  // libvips gathers its messages in one buffer for the process; without this, failed steps would
  // leave theirs behind.
  vips->error_clear();
  // A step that failed or was skipped leaves its pointer null, and g_object_unref must not be
  // given null.
  if (cut) vips->object_unref(cut);
  if (scaled) vips->object_unref(scaled);
  vips->object_unref(in);
  return out;
}

// ---- emoji ----

void FileClass::Emoji(server::Context& ctx) const {
  std::error_code ec;
  if (!fs::exists(kEmojiDir, ec)) return api::Json(ctx, utils::Value(kEmojiDir), "无数据！", 204);
  Listing list;
  if (auto e = ReadListing(kEmojiDir, list); !e.ok()) return api::Json(ctx, nullptr, e.message(), 400);
  std::string domain = utils::cast::String(get(ctx, "domain"));
  // Folders and list files go into one map, so they come out mixed in a single name order.
  std::map<std::string, utils::Value> found;  // name order
  for (const auto& d : list.dirs) {
    std::vector<fs::path> files;
    // A folder that cannot be walked shows as an empty array, an empty one as null, so the reader
    // can tell them apart.
    if (!WalkFiles(fs::path(kEmojiDir) / d, files)) {
      found[d] = boost::json::array();
      continue;
    }
    if (files.empty()) {
      found[d] = nullptr;
      continue;
    }
    boost::json::array a;
    for (auto& f : files) a.emplace_back(Address(f, domain));
    found[d] = std::move(a);
  }
  for (const auto& f : list.files) {
    bool ok;
    boost::json::array a;
    // The lines go out as written, without Address; the key is the list file's full name with its
    // extension.
    for (auto& line : FileLines(fs::path(kEmojiDir) / f, ok)) a.emplace_back(line);
    found[f] = std::move(a);
  }
  if (found.empty()) return api::NoData(ctx);
  boost::json::object o;
  // A Boost.JSON object keeps the order of insertion, so the reply follows the map's order.
  for (auto& [k, v] : found) o[k] = std::move(v);
  api::Json(ctx, utils::Value(std::move(o)), "成功！", 200);
}

// ---- to-base64 ----

void FileClass::ToBase64(server::Context& ctx) const {
  auto& p = params(ctx);
  std::string url = p.contains("url") ? utils::cast::String(p.at("url")) : "";
  if (url.empty()) return api::Json(ctx, nullptr, "url 不能为空！", 400);
  // The handler returns before the fetch ends, so the callback answers through `d` and must not
  // touch `ctx`.
  api::DeferFetch(ctx, FetchSlots(), api::ClientIp(ctx), FetchRequest(url),
                  [](const api::Deferred& d, utils::CurlResponse rs) {
                    if (!rs.Error.ok()) return d.Json(nullptr, rs.Error.message(), 400);
                    // The body of another status is usually an error page, which would otherwise
                    // be encoded as if it were the picture.
                    if (rs.StatusCode != 200) return d.Json(nullptr, fmt::format("状态码：{}", rs.StatusCode), 400);
                    // Base64 turns 3 bytes into 4 characters, so a 3 MB picture makes a reply of
                    // about 4 MB.
                    d.Json(utils::Value("data:image/jpeg;base64," + utils::Base64.Encode(rs.Byte)), "成功！", 200);
                  });
}

}  // namespace control
