// One error vocabulary for the whole codebase: an exact text and an optional wrapped cause.
// Copies share identity, so a sentinel made once can be recognised anywhere in a chain.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace support {

class [[nodiscard]] Error {
 public:
  explicit Error(std::string text);
  // The text is given in full; the cause stays reachable through Is() and Cause().
  Error(std::string text, const Error& cause);

  const std::string& Text() const { return node_->text; }
  // The wrapped error, or nullptr when there is none.
  const Error* Cause() const { return node_->cause.get(); }
  // True when this error or any cause in its chain is the same error (by identity) as target.
  bool Is(const Error& target) const;

  friend bool operator==(const Error&, const Error&) = delete;

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const Node> node_;
};

// Formats like Go's "%w": the first "%w" in format is replaced by the cause's text; a format
// without "%w" gets ": " and the cause's text appended.
Error Wrap(std::string_view format, const Error& cause);

// An operating-system failure in the form "<op> <path>: <strerror(errnum)>".
Error SysError(std::string_view op, std::string_view path, int errnum);

// std::expected of libstdc++ 12 is not [[nodiscard]]: these are, so a dropped result is a
// compile error and not a silently lost failure.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

}  // namespace support

// Propagates the error of an expression yielding std::expected<void, Error>.
#define ORV_RETURN_IF_ERROR(expr)                                     \
  do {                                                                \
    if (auto orv_status_ = (expr); !orv_status_) {                    \
      return std::unexpected<::support::Error>(orv_status_.error());  \
    }                                                                 \
  } while (0)
