// Errors: a finished message, an optional wrapped cause, an optional identity
// and an optional typed detail. Wrapping keeps the cause's identity and detail
// recognisable through any number of wraps.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tavio {

// The identity of a sentinel error. Compared by address: declare each one once
// (`inline const ErrorId ErrX{"..."}` in a header) and test with `is(err, ErrX)`.
struct ErrorId {
  const char* text;  // the sentinel's own message
};

// Base of typed details carried by an error (for example a cloud API error
// with its code and HTTP status). Found through the chain with `as<T>(err)`.
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : msg_(std::move(message)) {}
  // An error that is the sentinel itself, with the sentinel's text.
  Error(const ErrorId& id) : msg_(id.text), id_(&id) {}  // NOLINT(implicit)
  Error(std::string message, const ErrorId& id) : msg_(std::move(message)), id_(&id) {}

  const std::string& message() const { return msg_; }
  const char* what() const { return msg_.c_str(); }
  const ErrorId* id() const { return id_; }
  const Error* cause() const { return cause_.get(); }
  const std::shared_ptr<const ErrorDetail>& detail() const { return detail_; }

  // A new error with `message` whose cause is this one.
  Error wrap(std::string message) const;
  Error& withCause(Error cause) {
    cause_ = std::make_shared<const Error>(std::move(cause));
    return *this;
  }
  Error& withId(const ErrorId& id) {
    id_ = &id;
    return *this;
  }
  Error& withDetail(std::shared_ptr<const ErrorDetail> d) {
    detail_ = std::move(d);
    return *this;
  }

 private:
  std::string msg_;
  const ErrorId* id_ = nullptr;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const ErrorDetail> detail_;
};

// True when `err` or any error it wraps has the identity `id`.
bool is(const Error& err, const ErrorId& id);

// The first detail of type T along the chain, or nullptr.
template <class T>
const T* as(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (auto* d = dynamic_cast<const T*>(e->detail().get())) return d;
  }
  return nullptr;
}

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string msg) { return std::unexpected<Error>(Error(std::move(msg))); }
inline std::unexpected<Error> fail(const ErrorId& id) { return std::unexpected<Error>(Error(id)); }

// Common sentinels.
inline const ErrorId ErrCanceled{"context canceled"};
inline const ErrorId ErrDeadlineExceeded{"context deadline exceeded"};
inline const ErrorId ErrNotFound{"not found"};

}  // namespace tavio

// Propagates the error of an expected; binds the value otherwise.
#define TAVIO_TRY_CONCAT2(a, b) a##b
#define TAVIO_TRY_CONCAT(a, b) TAVIO_TRY_CONCAT2(a, b)
#define TRY(decl, expr)                                        \
  auto TAVIO_TRY_CONCAT(_try_, __LINE__) = (expr);             \
  if (!TAVIO_TRY_CONCAT(_try_, __LINE__))                      \
    return std::unexpected(std::move(TAVIO_TRY_CONCAT(_try_, __LINE__)).error()); \
  decl = std::move(*TAVIO_TRY_CONCAT(_try_, __LINE__))
#define TRY_STATUS(expr)                                       \
  do {                                                         \
    auto _st = (expr);                                         \
    if (!_st) return std::unexpected(std::move(_st).error());  \
  } while (0)
