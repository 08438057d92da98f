// Error values: a failure's text and the failure it wraps. Operations return these instead of
// throwing; each layer wraps the cause with a lower-case prefix naming its step.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace ovra {

class Error {
  public:
    explicit Error(std::string text) : text_(std::move(text)) {}

    /// A new error reading "<step>: <cause's text>" that keeps `cause` attached.
    static Error wrap(std::string_view step, Error cause);
    /// "<what>: <strerror(err)>", for a failed system call; `what` names the call and its path.
    static Error fromErrno(std::string_view what, int err);

    const std::string& text() const { return text_; }
    /// The wrapped failure, or nullptr for an error made from scratch.
    const Error* cause() const { return cause_.get(); }

  private:
    std::string text_;
    std::shared_ptr<const Error> cause_;
};

/// The outcome of an operation that yields nothing. Like Result, it is true on success:
/// `if (Status st = f(); !st) { ... st.error() ... }`.
class [[nodiscard]] Status {
  public:
    Status() = default;
    Status(Error err) : err_(std::move(err)) {}  // NOLINT(google-explicit-constructor)

    bool ok() const { return !err_.has_value(); }
    explicit operator bool() const { return ok(); }

    const Error& error() const { return *err_; }
    Error takeError() && { return std::move(*err_); }

  private:
    std::optional<Error> err_;
};

/// The outcome of an operation that yields a T on success.
template <class T>
class Result {
  public:
    Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
    Result(Error err) : v_(std::move(err)) {}  // NOLINT(google-explicit-constructor)

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const Error& error() const { return std::get<1>(v_); }
    Error takeError() && { return std::get<1>(std::move(v_)); }

  private:
    std::variant<T, Error> v_;
};

}  // namespace ovra
