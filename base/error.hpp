// Error values: a message, an optional cause, joined parts, an identity for named
// refusals and optional typed details. Operations return base::Result<T>.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace lumrik::base {

class Error {
 public:
  // A plain error whose text is message.
  explicit Error(std::string message);

  // A named refusal: copies keep the identity, so callers test it with Is().
  static Error Named(std::string message);

  // An error whose full text is `text`, with `cause` kept reachable.
  static Error WithCause(std::string text, Error cause);

  // Joins the present parts, one per line. Nullopt when every part is absent.
  static std::optional<Error> Join(std::vector<std::optional<Error>> parts);

  // Attaches typed details (a status code, a kind) that As<T>() finds.
  template <class T>
  Error WithDetail(T detail) && {
    detail_ = std::make_shared<std::any>(std::move(detail));
    return std::move(*this);
  }
  template <class T>
  Error WithDetail(T detail) const& {
    Error copy = *this;
    return std::move(copy).WithDetail(std::move(detail));
  }

  // The whole text, as users and logs see it.
  const std::string& Text() const { return text_; }
  const char* what() const { return text_.c_str(); }

  const Error* Cause() const { return cause_.get(); }
  const std::vector<Error>& Parts() const { return parts_; }

  // True when this error, a cause, or a joined part (recursively) has target's identity.
  bool Is(const Error& target) const;

  // The first typed detail of type T found on this error, its causes or joined parts.
  template <class T>
  const T* As() const {
    if (detail_ && detail_->type() == typeid(T)) return std::any_cast<T>(detail_.get());
    if (cause_)
      if (const T* found = cause_->As<T>()) return found;
    for (const Error& part : parts_)
      if (const T* found = part.As<T>()) return found;
    return nullptr;
  }

  bool SameIdentity(const Error& other) const { return id_ && id_ == other.id_; }

 private:
  Error() = default;

  std::string text_;
  std::shared_ptr<const Error> cause_;
  std::vector<Error> parts_;
  std::shared_ptr<const int> id_;  // unique address per named refusal
  std::shared_ptr<std::any> detail_;
};

// "doing x: " + cause's text, with the cause reachable.
Error Wrap(Error cause, std::string_view doing);

// An error from a fmt format string.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// Wraps with a formatted phrase: WrapF(err, "open {}", path) -> "open path: <err>".
template <class... Args>
Error WrapF(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  return Wrap(std::move(cause), fmt::format(format, std::forward<Args>(args)...));
}

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }
inline bool Is(const std::optional<Error>& err, const Error& target) {
  return err && err->Is(target);
}

template <class T>
const T* As(const Error& err) {
  return err.As<T>();
}

// Joins two optional errors, the usual case of a primary failure plus a clean-up failure.
std::optional<Error> Join(std::optional<Error> a, std::optional<Error> b);

}  // namespace lumrik::base
