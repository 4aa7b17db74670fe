// Requests to the backend and the one way its answers are read: the JSON
// envelopes {success, data} and {success, error}, mapped onto AgentError.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "backend/http_client.hpp"
#include "core/config.hpp"
#include "core/error.hpp"
#include "core/json/read.hpp"
#include "core/json/write.hpp"

namespace quorin::backend {

template <class T>
struct ApiOk {
  bool success = false;
  T data{};
};
struct ApiErrBody {
  std::string code;
  std::string message;
};
struct ApiErr {
  bool success = false;
  ApiErrBody error;
};

// A request under construction (method, URL, headers, body).
HttpRequest api_request(std::string method, std::string url);
inline HttpRequest api_post(std::string_view url) { return api_request("POST", std::string(url)); }

// Serialises `body` compactly (records in declaration order, free objects by key)
// and sets Content-Type: application/json unless one is set already.
template <class T>
HttpRequest set_json_body(HttpRequest request, const T& body) {
  if (request.build_error) return request;
  std::string text;
  text.reserve(128);
  json::write(text, body);
  request.body = std::move(text);
  if (!request.has_header("Content-Type")) {
    request.headers.emplace_back("Content-Type", "application/json");
  }
  return request;
}

// Authorization: Bearer {token}. The request is marked sensitive (wiped on
// release); a token with control bytes makes it fail when sent.
HttpRequest bearer_auth(HttpRequest request, std::string_view access_token);

// Parses the error envelope.
json::JsonResult<ApiErr> read_api_err(std::string_view body);
json::JsonResult<ApiErrBody> read_api_err_body(std::string_view body);

// Backend {status, message}: the error envelope's message, else the body as
// lossy UTF-8 text.
AgentError backend_error_from(const HttpResponse& response);

// 2xx: ApiOk<T>.data (a parse failure is Json); otherwise a Backend error.
template <class T>
Result<T> read_api_response(const HttpResponse& response) {
  if (response.is_success()) {
    auto ok = json::from_text<ApiOk<T>>(response.body);
    if (!ok) return fail(AgentError::json(std::move(ok).error()));
    return std::move(ok->data);
  }
  return fail(backend_error_from(response));
}

// For endpoints that answer no record: 2xx is success; otherwise Backend with
// the body as text (no envelope is parsed).
Result<void> read_no_record_response(const HttpResponse& response);

}  // namespace quorin::backend

namespace quorin::json {
template <class T>
struct Record<backend::ApiOk<T>> {
  static constexpr std::string_view description = "struct ApiOk";
  static constexpr auto fields = std::make_tuple(required("success", &backend::ApiOk<T>::success),
                                                 required("data", &backend::ApiOk<T>::data));
};
template <>
struct Record<backend::ApiErrBody> {
  static constexpr std::string_view description = "struct ApiErrBody";
  static constexpr auto fields =
      std::make_tuple(required("code", &backend::ApiErrBody::code),
                      required("message", &backend::ApiErrBody::message));
};
template <>
struct Record<backend::ApiErr> {
  static constexpr std::string_view description = "struct ApiErr";
  static constexpr auto fields = std::make_tuple(required("success", &backend::ApiErr::success),
                                                 required("error", &backend::ApiErr::error));
};
}  // namespace quorin::json
