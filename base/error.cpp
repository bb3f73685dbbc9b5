/*
 * Builds error values and searches them for an identity. Causes and joined parts make each error a
 * tree; its text is put together once, at construction, while Is walks the tree.
 */
#include "base/error.hpp"

namespace lumrik::base {

Error::Error(std::string message) : text_(std::move(message)) {}

Error Error::Named(std::string message) {
  Error err(std::move(message));
  err.id_ = std::make_shared<const int>(0);
  return err;
}

Error Error::WithCause(std::string text, Error cause) {
  Error err(std::move(text));
  err.cause_ = std::make_shared<const Error>(std::move(cause));
  return err;
}

std::optional<Error> Error::Join(std::vector<std::optional<Error>> parts) {
  Error joined;
  for (auto& part : parts) {
    if (!part) continue;
    // Asks parts_ rather than text_, so a first part with empty text still keeps its line.
    if (!joined.parts_.empty()) joined.text_ += '\n';
    joined.text_ += part->Text();
    joined.parts_.push_back(std::move(*part));
  }
  if (joined.parts_.empty()) return std::nullopt;
  return joined;
}

bool Error::Is(const Error& target) const {
  // An error not made by Named has no identity and matches nothing, not even itself.
  if (SameIdentity(target)) return true;
  if (cause_ && cause_->Is(target)) return true;
  for (const Error& part : parts_)
    if (part.Is(target)) return true;
  return false;
}

Error Wrap(Error cause, std::string_view doing) {
  // The cause's text has to be copied before the cause is moved away below.
  std::string text(doing);
  text += ": ";
  text += cause.Text();
  return Error::WithCause(std::move(text), std::move(cause));
}

std::optional<Error> Join(std::optional<Error> a, std::optional<Error> b) {
  return Error::Join({std::move(a), std::move(b)});
}

}  // namespace lumrik::base
