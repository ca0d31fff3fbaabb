// Errors as values: one message and an ordered chain of causes, and Result<T>, which holds either
// a value or such an error. Every fallible step in the program returns a Result.
#pragma once

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kestro {

// What kind of failure an error frame stands for, where callers need to tell them apart.
enum class ErrorKind {
  other,
  not_found,          // ENOENT and friends
  permission_denied,  // EACCES, EPERM
  already_exists,     // EEXIST
  invalid_data,       // bytes that are not what they must be (e.g. not UTF-8)
  invalid_input,      // a caller's argument or a setting
  timed_out,
  interrupted,
  unsupported,
  io,                 // any other operating-system error
  payload_budget_exhausted,  // the shared budget of PHP bytes in memory refused a reservation
  profile_capacity_busy,     // no isolated PHP profile could be admitted in time
  pattern_limit,             // a regular-expression match reached its step or depth limit
  too_large,                 // a request body beyond the reader's limit (announced or arrived)
  refused_request,           // the request alone is at fault (a path too deep to walk), not the server
};

// One frame of an error chain.
struct ErrorFrame {
  std::string message;
  ErrorKind kind = ErrorKind::other;
  int os_code = 0;  // errno when the frame comes from the operating system, else 0
};

// An error: frames()[0] is the outermost message, frames()[1..] its causes in order.
class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::other);
  explicit Error(ErrorFrame frame);

  // An operating-system error for errno `code`: "<strerror text> (os error <code>)".
  static Error from_errno(int code);
  // The same for the current errno.
  static Error last_os_error() { return from_errno(errno); }

  const std::string& message() const noexcept { return frames_.front().message; }
  ErrorKind kind() const noexcept { return frames_.front().kind; }
  int os_code() const noexcept { return frames_.front().os_code; }
  const std::vector<ErrorFrame>& frames() const noexcept { return frames_; }
  // The messages below the outermost one, nearest first.
  std::vector<std::string> causes() const;
  // The innermost frame.
  const ErrorFrame& root_cause() const noexcept { return frames_.back(); }
  // True when any frame of the chain has `kind`.
  bool has_kind(ErrorKind kind) const noexcept;

  // Wraps this error under a new outermost message.
  Error context(std::string outer, ErrorKind kind = ErrorKind::other) &&;
  Error context(std::string outer, ErrorKind kind = ErrorKind::other) const&;

  // Appends `cause` (with its own chain) below the innermost frame.
  Error caused_by(const Error& cause) &&;

  friend bool operator==(const Error& a, const Error& b) {
    if (a.frames_.size() != b.frames_.size()) return false;
    for (size_t i = 0; i < a.frames_.size(); ++i)
      if (a.frames_[i].message != b.frames_[i].message) return false;
    return true;
  }

 private:
  std::vector<ErrorFrame> frames_;
};

// The text a failed command writes to standard error:
//   "Error: <outer>\n"
// and, when there are causes, "\nCaused by:\n" and one indented line per cause ("    <cause>"
// for a single cause, "    0: <cause>", "    1: ..." for two or more). Multi-line causes keep
// their lines, indented to the same column. Messages may carry bytes from outside (a URL, a file
// name, a peer's text): every control character but the line feed (C0, DEL, C1) and every byte
// that is not well-formed UTF-8 is written as "\xNN", so none reaches a terminal raw.
std::string render_error_report(const Error& error);

// The messages of the chain joined by ": " (outermost first), for log fields.
std::string error_chain_text(const Error& error);

template <class T>
class [[nodiscard]] Result;

namespace detail {
template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};
}  // namespace detail

template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::remove_cvref_t<T>, Error>, "Result<Error> is not meaningful");

 public:
  using value_type = T;

  Result(const T& value) : v_(std::in_place_index<0>, value) {}
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, Error> &&
             !detail::is_result<std::remove_cvref_t<U>>::value)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

  // Wraps a failure under `outer`; a value passes through.
  Result context(std::string outer) && {
    if (has_value()) return std::move(*this);
    return std::move(std::get<1>(v_)).context(std::move(outer));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool has_value() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const {}

  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

  Result context(std::string outer) && {
    if (has_value()) return {};
    return std::move(*error_).context(std::move(outer));
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status ok() { return {}; }

}  // namespace kestro

// KESTRO_TRY(expr): evaluates a Result; on failure returns its error from the enclosing function,
// otherwise yields the value. KESTRO_TRY_CTX adds an outer message on the way.
// KESTRO_CO_TRY is the same for coroutines.
#define KESTRO_TRY(expr)                                            \
  ({                                                                \
    auto&& kestro_try_result_ = (expr);                             \
    if (!kestro_try_result_) return std::move(kestro_try_result_).error(); \
    std::move(kestro_try_result_).value();                          \
  })

#define KESTRO_TRY_CTX(expr, outer)                                                     \
  ({                                                                                    \
    auto&& kestro_try_result_ = (expr);                                                 \
    if (!kestro_try_result_) return std::move(kestro_try_result_).error().context(outer); \
    std::move(kestro_try_result_).value();                                              \
  })

#define KESTRO_CO_TRY(expr)                                            \
  ({                                                                   \
    auto&& kestro_try_result_ = (expr);                                \
    if (!kestro_try_result_) co_return std::move(kestro_try_result_).error(); \
    std::move(kestro_try_result_).value();                             \
  })
