#pragma once
// Failures travel as values that carry a text; wrapping keeps the cause and prefixes context.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qaro {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }

  // "context: cause", keeping this error as the cause of the new one.
  Error wrap(std::string_view context) const {
    Error outer(std::string(context) + text_);
    outer.cause_ = std::make_shared<Error>(*this);
    return outer;
  }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// The success-or-failure of an operation that yields nothing.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::make_shared<Error>(std::move(error))) {}

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::shared_ptr<const Error> error_;
};

}  // namespace qaro
