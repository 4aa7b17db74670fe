/*
 * Builds the two request bodies written as free JSON objects, with no struct or field table behind
 * them.
 */
#include "backend/records.hpp"

namespace quorin::backend {

json::Value consent_body(bool accept, std::string_view device_id, std::string_view session_id) {
  json::Value body = json::Value::object();
  body.set("deviceId", device_id);
  body.set("sessionId", session_id);
  body.set("accept", accept);
  return body;  // written in key order: accept, deviceId, sessionId
}

json::Value unattended_password_body(std::string_view device_id,
                                     const std::optional<std::string>& password) {
  json::Value body = json::Value::object();
  body.set("deviceId", device_id);
  // Set in both cases: nullopt gives "password": null, not an object lacking the member.
  body.set("password", password ? json::Value(*password) : json::Value(nullptr));
  return body;
}

}  // namespace quorin::backend
