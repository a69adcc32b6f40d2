// APIError: the one error type of cloud calls, with an upper-case code, a
// finished sentence for the user and the HTTP status of the answer (0 when
// none arrived).
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace tavio::apiclient {

inline const ErrorId ErrAPI{"cloud API error"};

struct APIError : ErrorDetail {
  std::string Code;
  std::string Message;
  int HTTPStatus = 0;
};

// An error whose text is "code: message" (the message alone when the code is
// empty) and whose detail is the APIError.
Error apiError(std::string code, std::string message, int httpStatus = 0);

// The APIError along the chain, or nullptr.
inline const APIError* asAPIError(const Error& e) { return as<APIError>(e); }

// True for an APIError with that HTTP status.
bool hasHTTPStatus(const Error& e, int status);

// The JSON form {"code","message","http_status"}.
Json toJson(const APIError& e);

}  // namespace tavio::apiclient
