// An error answer of the service: HTTP status, upper-case code and a finished
// Chinese sentence, sent in the envelope's "error" object.
#pragma once

#include <expected>
#include <string>

namespace tavio::demo {

struct ApiError {
  int status = 500;
  std::string code;
  std::string message;
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

inline std::unexpected<ApiError> apiFail(int status, std::string code, std::string message) {
  return std::unexpected<ApiError>(ApiError{status, std::move(code), std::move(message)});
}

}  // namespace tavio::demo
