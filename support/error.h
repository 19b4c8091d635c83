// One error vocabulary for the whole codebase: an exact text, an optional wrapped cause and, where
// a caller must decide on it, a typed detail (a protocol's status code), never parsed back out of
// the text. Copies share identity, so a sentinel made once can be recognised anywhere in a chain.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>

namespace support {

class [[nodiscard]] Error {
 public:
  explicit Error(std::string text);
  // The text is given in full; the cause stays reachable through Is() and Cause().
  Error(std::string text, const Error& cause);

  const std::string& Text() const { return node_->Text; }
  // The wrapped error, or nullptr when there is none.
  const Error* Cause() const { return node_->Cause.get(); }
  // True when this error or any cause in its chain is the same error (by identity) as target.
  bool Is(const Error& target) const;

  // A new error of the same text and cause that carries detail.
  template <typename D>
  Error WithDetail(D detail) const {
    Error e(*this);
    auto n = std::make_shared<Node>(*node_);
    n->Detail = std::make_shared<const D>(std::move(detail));
    n->DetailType = &typeid(D);
    e.node_ = std::move(n);
    return e;
  }
  // The detail of type D of this error or of the nearest cause in its chain that has one.
  template <typename D>
  const D* Find() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (e->node_->DetailType != nullptr && *e->node_->DetailType == typeid(D)) {
        return static_cast<const D*>(e->node_->Detail.get());
      }
    }
    return nullptr;
  }

  friend bool operator==(const Error&, const Error&) = delete;

 private:
  struct Node {
    std::string Text;
    std::shared_ptr<const Error> Cause;
    std::shared_ptr<const void> Detail;
    const std::type_info* DetailType = nullptr;
  };
  std::shared_ptr<const Node> node_;
};

// The context Wrap puts in front of a cause. A literal holding "%w" (the format verb of an older
// form of Wrap) does not compile, so no stale call produces "x: %w: cause".
class WrapPrefix {
 public:
  template <size_t N>
  consteval WrapPrefix(const char (&text)[N]) : text_(text, N - 1) {
    if (text_.find("%w") != std::string_view::npos) throw "Wrap takes a prefix, not a format";
  }
  WrapPrefix(std::string_view text) : text_(text) {}
  WrapPrefix(const std::string& text) : text_(text) {}
  std::string_view Text() const { return text_; }

 private:
  std::string_view text_;
};

// Adds context: "prefix: " and the cause's text, with the cause kept reachable.
Error Wrap(WrapPrefix prefix, const Error& cause);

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
#define ORV_RETURN_IF_ERROR(expr)                  \
  do {                                             \
    if (auto orv_status_ = (expr); !orv_status_) { \
      return ::support::Fail(orv_status_.error()); \
    }                                              \
  } while (0)
