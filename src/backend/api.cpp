/*
 * Builds requests step by step, each helper taking the request by value and handing it on, and
 * turns answers outside 2xx into a Backend AgentError. A problem found while building stays in
 * build_error, and later steps pass such a request along unchanged. backend_error_from tries the
 * JSON envelope first, while read_no_record_response goes straight to the body text.
 */
#include "backend/api.hpp"

#include "core/utf8.hpp"

namespace quorin::backend {

HttpRequest api_request(std::string method, std::string url) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  return request;
}

HttpRequest bearer_auth(HttpRequest request, std::string_view access_token) {
  if (request.build_error) return request;
  request.sensitive = true;
  // Bytes are read unsigned, or 0x80 and above could count as negative and fall under 0x20. CR and
  // LF are refused because they would end the header line early.
  for (unsigned char c : access_token) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      // The token itself never goes into the error text.
      request.build_error =
          HttpError{"Builder", request.url, "invalid HTTP header value for `Authorization`"};
      return request;
    }
  }
  std::string value = "Bearer ";
  value += access_token;
  request.headers.emplace_back("Authorization", std::move(value));
  return request;
}

json::JsonResult<ApiErr> read_api_err(std::string_view body) {
  return json::from_text<ApiErr>(body);
}

json::JsonResult<ApiErrBody> read_api_err_body(std::string_view body) {
  return json::from_text<ApiErrBody>(body);
}

AgentError backend_error_from(const HttpResponse& response) {
  // The envelope's success flag is not consulted: a body that parses as ApiErr supplies message
  // and code whatever the flag says.
  if (auto err = read_api_err(response.body)) {
    return AgentError::backend(response.status, std::move(err->error.message),
                               std::move(err->error.code));
  }
  return AgentError::backend(response.status, utf8_lossy(response.body));
}

Result<void> read_no_record_response(const HttpResponse& response) {
  if (response.is_success()) return {};
  return fail(AgentError::backend(response.status, utf8_lossy(response.body)));
}

}  // namespace quorin::backend
