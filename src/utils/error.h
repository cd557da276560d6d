#pragma once
// A small error value: empty means success. A wrapped error keeps its cause reachable.
// Test it with ok(): there is no conversion to bool, whose "true" would read as success.
// Discarding one is a warning; where ignoring is right, `std::ignore = f();` says so.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace utils {

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message) : s_(std::make_shared<State>(State{std::move(message), {}})) {}

  // The message of `format` with "%w" replaced by the cause's text; the cause stays reachable.
  static Error Wrap(std::string_view format, const Error& cause) {
    std::string m(format);
    auto pos = m.find("%w");
    if (pos != std::string::npos) m.replace(pos, 2, cause.message());
    Error e(std::move(m));
    std::const_pointer_cast<State>(e.s_)->cause = cause.s_;
    return e;
  }

  bool ok() const { return s_ == nullptr; }
  const std::string& message() const {
    static const std::string none;
    return s_ ? s_->message : none;
  }
  Error cause() const {
    Error e;
    if (s_) e.s_ = s_->cause;
    return e;
  }
  // True when this error or one of its causes has exactly this message.
  bool Is(std::string_view message) const {
    for (auto p = s_; p; p = p->cause)
      if (p->message == message) return true;
    return false;
  }

 private:
  struct State {
    std::string message;
    std::shared_ptr<const State> cause;
  };
  std::shared_ptr<const State> s_;
};

}  // namespace utils
