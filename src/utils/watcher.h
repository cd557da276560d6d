#pragma once
// Debounced watcher of one file: it watches the file's folder, so a file that is replaced,
// deleted or created again is still followed, and calls back once a burst of changes has been
// quiet for the debounce time, with the last change of the burst.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "utils/error.h"

namespace utils {

// One change notification. Op is a set of the flags below.
struct FileEvent {
  enum Op : uint32_t { Create = 1, Write = 2, Remove = 4, Rename = 8, Chmod = 16 };
  std::string Name;         // the path that changed
  uint32_t Op = 0;
  std::string RenamedFrom;  // the former path when a rename created Name
  bool Has(uint32_t op) const { return (Op & op) != 0; }
  // "CREATE|WRITE" and so on.
  std::string OpText() const;
};

class FileWatcher {
 public:
  using Callback = std::function<void(const FileEvent&)>;

  // Stops the watcher and waits for a callback that has already begun (unless called from it).
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Starts the loop in a background thread; a second Start does nothing.
  void Start();
  // Never blocks: ends the loop and cancels a pending call; after it returns no new call
  // begins. A call already running is not interrupted.
  void Stop();

  const std::string& FilePath() const { return file_path_; }

 private:
  friend class FileClass;
  struct State;
  FileWatcher(std::shared_ptr<State> state, std::string file_path, Callback cb);
  static void Loop(std::shared_ptr<State> state, std::string base, Callback cb,
                   std::chrono::milliseconds debounce);

  std::shared_ptr<State> state_;
  std::string file_path_;
  Callback callback_;
  std::chrono::milliseconds debounce_{200};
  std::thread thread_;
};

}  // namespace utils
