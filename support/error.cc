/*
 * Builds immutable error nodes, links them into cause chains and walks those chains to recognise
 * an error.
 */
#include "support/error.h"

#include <cstring>

namespace support {

Error::Error(std::string text)
    : node_(std::make_shared<const Node>(Node{std::move(text), nullptr, nullptr, nullptr})) {}

// The cause is copied to the heap but shares its node, so it outlives the caller's object and Is
// still matches it.
Error::Error(std::string text, const Error& cause)
    : node_(std::make_shared<const Node>(
          Node{std::move(text), std::make_shared<const Error>(cause), nullptr, nullptr})) {}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

Error Wrap(WrapPrefix prefix, const Error& cause) {
  std::string text(prefix.Text());
  text.append(": ").append(cause.Text());
  return Error(std::move(text), cause);
}

Error SysError(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  text.append(" ").append(path).append(": ").append(std::strerror(errnum));
  return Error(std::move(text));
}

}  // namespace support
