// The request bodies and answer records of the backend's endpoints. Request
// records are written with their members in declaration order; answer records
// are read strictly (any order, unknown members skipped, required ones checked).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/read.hpp"
#include "core/json/value.hpp"
#include "core/json/write.hpp"

namespace quorin::backend {

// ---- enrolment: POST /api/devices/enroll (plain)
struct EnrollRequest {
  std::string deviceName;
  std::string hostname;
  std::string osName;
  std::string osVersion;
  std::string agentVersion;
  std::string deviceFingerprintHash;
  std::string devicePublicKey;
  // Optional here, while PairRequest makes its csrPem mandatory. An enrolment that expects a
  // certificate for its new key has to fill it.
  std::optional<std::string> csrPem;
};
// Adds a quorinId to what PairResponse carries, so only enrolment has one to store.
struct EnrollResponse {
  std::string deviceId;
  std::string quorinId;
  std::string agentCertificatePem;
  std::optional<std::string> agentCertificateKeyPem;  // ignored: the local key is kept
  std::string agentCertificateFingerprint;
  // Stays the text the backend sent; nothing in the record turns it into a time or compares it
  // with the clock.
  std::string expiresAt;
};
// The ensure_enrolled answer.
struct EnrollmentInfo {
  std::string deviceId;
  std::string quorinId;
};

// ---- login: POST /api/auth/login (plain)
struct LoginRequest {
  std::string email;
  std::string password;
};
struct LoginResponse {
  // The one member a login answer must have: pairing and the support code request both go out
  // under it as the bearer token.
  std::string accessToken;
  std::optional<std::string> userId;
  std::optional<std::string> expiresAt;
};

// ---- pairing: POST /api/agent/pair (plain, bearer)
struct PairRequest {
  std::string deviceName;
  std::string hostname;
  std::string osName;
  std::string osVersion;
  std::string agentVersion;
  std::string deviceFingerprintHash;
  std::string devicePublicKey;
  // Mandatory, unlike in EnrollRequest, so the member is a plain string and a caller cannot
  // express "no request".
  std::string csrPem;
  // Off unless the caller turns it on; the field table lists it as required, so false is a stated
  // choice and not a missing member.
  bool persistentAccessEnabled = false;
};
// Has no quorinId, which is why pairing stores the device id but leaves any stored quorin_id
// alone.
struct PairResponse {
  std::string deviceId;
  std::string agentCertificatePem;
  std::optional<std::string> agentCertificateKeyPem;  // ignored
  std::string agentCertificateFingerprint;
  std::string expiresAt;
};

// ---- support code: POST /api/quick-support/code (plain, bearer)
struct QuickSupportCodeRequest {
  std::string deviceId;
};
struct QuickSupportCodeResponse {
  std::string code;
  std::string expiresAt;
};
// Joins the two members of QuickSupportCodeResponse with the device id the code was requested for,
// which that answer does not repeat.
struct SupportCodeResult {
  std::string code;
  std::string expiresAt;
  std::string deviceId;
};

// ---- heartbeat: POST /api/agent/heartbeat (mutual TLS)
enum class PlanTier : std::uint8_t { Basic, Plus, Team };
struct HeartbeatMetrics {
  float cpuUsage = 0;
  float ramUsage = 0;
  std::uint64_t uptimeSeconds = 0;
};
struct HeartbeatRequest {
  std::string deviceId;
  std::string agentVersion;
  // A caller that sets only the ids and metrics reports "online"; another state has to be assigned
  // explicitly.
  std::string status = "online";
  HeartbeatMetrics metrics;
};
struct HeartbeatResponse {
  std::string serverTime;
  // The false default serves only objects built in code. An answer without this member fails the
  // required check and is not read as false.
  bool requireRepair = false;
  // Empty when the answer names no tier. PlanTierCell::store takes a plain PlanTier, so a caller
  // must test this first and must not pass off a missing tier as Basic.
  std::optional<PlanTier> planTier;
};

// ---- certificate refresh: POST /api/agent/cert/refresh (mutual TLS)
struct CertRefreshRequest {
  std::string deviceId;
  std::string csrPem;
};
// Carries no private key and no device id: the caller keeps the key behind the csrPem it sent and
// stays the same device.
struct CertRefreshResponse {
  std::string agentCertificatePem;
  std::string agentCertificateFingerprint;
  std::string expiresAt;
};

// ---- update check: GET /api/agent/update-check?platform=&channel=&current= (plain)
struct UpdateCheckResponse {
  // Decides whether the optional members matter. With no update, an answer may leave out version,
  // address, checksum and notes, yet it must still state hasUpdate and isMandatory.
  bool hasUpdate = false;
  std::optional<std::string> latestVersion;
  // Separate from checksumSha256, and either can be absent on its own even when hasUpdate is true,
  // so test each one before using it.
  std::optional<std::string> downloadUrl;
  std::optional<std::string> checksumSha256;
  bool isMandatory = false;
  std::optional<std::string> releaseNotes;
};
// The download_update answer.
struct StagedUpdate {
  // Plain strings here, where UpdateCheckResponse has optionals: a staged update exists only once
  // its version and path are known.
  std::string version;
  std::string path;
  bool isMandatory = false;
};

// ---- device calls with a {"deviceId"} body (mutual TLS): poll, pending consent
struct DeviceIdBody {
  std::string deviceId;
};

// ---- session poll: POST /api/agent/sessions/poll
struct WireIceServer {
  // Several addresses can belong to one server entry and share its username and credential; an
  // entry that needs no login leaves both empty.
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
};
// sessionType and status are strings and not enums, so a value this program does not know still
// reads successfully and has to be handled by whoever compares it.
struct PendingSession {
  std::string sessionId;
  std::string sessionType;
  std::string status;
  std::string signalingUrl;
  std::string connectToken;
  std::vector<WireIceServer> iceServers;
};
struct SessionPollResponse {
  // Empty means the poll succeeded and no session is waiting, which callers must keep apart from a
  // failed poll.
  std::optional<PendingSession> session;
};

// ---- pending consent: POST /api/agent/sessions/pending-consent
struct PendingConsent {
  // Names the session to answer: consent_body sends the same kind of id back together with the
  // decision.
  std::string sessionId;
  std::string createdAt;
};
struct PendingConsentResponse {
  // An empty list is the normal "nothing to ask" answer, but the array itself must be present,
  // unlike the optional session of a poll.
  std::vector<PendingConsent> pending;
};

// ---- consent: POST /api/agent/sessions/consent (a free object: accept, deviceId, sessionId)
json::Value consent_body(bool accept, std::string_view device_id, std::string_view session_id);
// ---- unattended password: POST /api/agent/devices/unattended-password
// (a free object: deviceId, password or null to clear)
json::Value unattended_password_body(std::string_view device_id,
                                     const std::optional<std::string>& password);

}  // namespace quorin::backend

namespace quorin::json {

// Specialises Record for one backend struct. The alias R lets each entry write &R::member whatever
// the type, and the variadic part takes any number of entries, whose commas would otherwise split
// the arguments. It has to be used inside quorin::json, where the primary template lives, and each
// use supplies its own closing semicolon.
#define QUORIN_RECORD(Type, desc, ...)                           \
  template <>                                                    \
  struct Record<backend::Type> {                                 \
    using R = backend::Type;                                     \
    static constexpr std::string_view description = desc;        \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
  }

// The quoted name is the wire name and the pointer is the C++ member; the two are tied only here.
// Renaming a member needs just the pointer changed, while changing the string changes the
// protocol. Keep the entries in the struct's order, and add one for each new member, since a
// member without an entry is neither written nor read.
QUORIN_RECORD(EnrollRequest, "struct EnrollRequest", required("deviceName", &R::deviceName),
              required("hostname", &R::hostname), required("osName", &R::osName),
              required("osVersion", &R::osVersion), required("agentVersion", &R::agentVersion),
              required("deviceFingerprintHash", &R::deviceFingerprintHash),
              required("devicePublicKey", &R::devicePublicKey), optional("csrPem", &R::csrPem));
QUORIN_RECORD(EnrollResponse, "struct EnrollResponse", required("deviceId", &R::deviceId),
              required("quorinId", &R::quorinId),
              required("agentCertificatePem", &R::agentCertificatePem),
              optional("agentCertificateKeyPem", &R::agentCertificateKeyPem),
              required("agentCertificateFingerprint", &R::agentCertificateFingerprint),
              required("expiresAt", &R::expiresAt));
QUORIN_RECORD(EnrollmentInfo, "struct EnrollmentInfo", required("deviceId", &R::deviceId),
              required("quorinId", &R::quorinId));
QUORIN_RECORD(LoginRequest, "struct LoginRequest", required("email", &R::email),
              required("password", &R::password));
// Only the token is required, so a login answer holding nothing but accessToken still reads, with
// userId and expiresAt left empty.
QUORIN_RECORD(LoginResponse, "struct LoginResponse", required("accessToken", &R::accessToken),
              optional("userId", &R::userId), optional("expiresAt", &R::expiresAt));
QUORIN_RECORD(PairRequest, "struct PairRequest", required("deviceName", &R::deviceName),
              required("hostname", &R::hostname), required("osName", &R::osName),
              required("osVersion", &R::osVersion), required("agentVersion", &R::agentVersion),
              required("deviceFingerprintHash", &R::deviceFingerprintHash),
              required("devicePublicKey", &R::devicePublicKey), required("csrPem", &R::csrPem),
              required("persistentAccessEnabled", &R::persistentAccessEnabled));
// The key is optional, so an answer that returns only the certificate is complete; the private key
// that belongs to it never has to travel.
QUORIN_RECORD(PairResponse, "struct PairResponse", required("deviceId", &R::deviceId),
              required("agentCertificatePem", &R::agentCertificatePem),
              optional("agentCertificateKeyPem", &R::agentCertificateKeyPem),
              required("agentCertificateFingerprint", &R::agentCertificateFingerprint),
              required("expiresAt", &R::expiresAt));
QUORIN_RECORD(QuickSupportCodeRequest, "struct QuickSupportCodeRequest",
              required("deviceId", &R::deviceId));
QUORIN_RECORD(QuickSupportCodeResponse, "struct QuickSupportCodeResponse",
              required("code", &R::code), required("expiresAt", &R::expiresAt));
QUORIN_RECORD(SupportCodeResult, "struct SupportCodeResult", required("code", &R::code),
              required("expiresAt", &R::expiresAt), required("deviceId", &R::deviceId));
// Entries accept numbers as well as strings: the two usages are floats and the uptime is an
// unsigned 64-bit integer, so a negative uptime cannot be represented.
QUORIN_RECORD(HeartbeatMetrics, "struct HeartbeatMetrics", required("cpuUsage", &R::cpuUsage),
              required("ramUsage", &R::ramUsage), required("uptimeSeconds", &R::uptimeSeconds));
// metrics is itself a record, so it becomes a nested object: {"deviceId": ..., "agentVersion":
// ..., "status": "online", "metrics": {"cpuUsage": ...}}.
QUORIN_RECORD(HeartbeatRequest, "struct HeartbeatRequest", required("deviceId", &R::deviceId),
              required("agentVersion", &R::agentVersion), required("status", &R::status),
              required("metrics", &R::metrics));
// planTier is read through the Enum specialisation at the end of this header, so its wire value is
// a name such as "TIER_PLUS" and not a number.
QUORIN_RECORD(HeartbeatResponse, "struct HeartbeatResponse", required("serverTime", &R::serverTime),
              required("requireRepair", &R::requireRepair), optional("planTier", &R::planTier));
QUORIN_RECORD(CertRefreshRequest, "struct CertRefreshRequest", required("deviceId", &R::deviceId),
              required("csrPem", &R::csrPem));
QUORIN_RECORD(CertRefreshResponse, "struct CertRefreshResponse",
              required("agentCertificatePem", &R::agentCertificatePem),
              required("agentCertificateFingerprint", &R::agentCertificateFingerprint),
              required("expiresAt", &R::expiresAt));
// required and optional must agree with the member types: the std::optional members are the ones
// marked optional. Marking one required would reject answers that say there is no update and omit
// it.
QUORIN_RECORD(UpdateCheckResponse, "struct UpdateCheckResponse",
              required("hasUpdate", &R::hasUpdate), optional("latestVersion", &R::latestVersion),
              optional("downloadUrl", &R::downloadUrl),
              optional("checksumSha256", &R::checksumSha256),
              required("isMandatory", &R::isMandatory), optional("releaseNotes", &R::releaseNotes));
QUORIN_RECORD(StagedUpdate, "struct StagedUpdate", required("version", &R::version),
              required("path", &R::path), required("isMandatory", &R::isMandatory));
QUORIN_RECORD(DeviceIdBody, "struct DeviceIdBody", required("deviceId", &R::deviceId));
// Used as the element type of PendingSession's iceServers, so each array element is read by these
// rules and one without urls is faulty.
QUORIN_RECORD(WireIceServer, "struct WireIceServer", required("urls", &R::urls),
              optional("username", &R::username), optional("credential", &R::credential));
QUORIN_RECORD(PendingSession, "struct PendingSession", required("sessionId", &R::sessionId),
              required("sessionType", &R::sessionType), required("status", &R::status),
              required("signalingUrl", &R::signalingUrl),
              required("connectToken", &R::connectToken), required("iceServers", &R::iceServers));
// The only entry is optional, so even an empty object {} is a valid answer and yields no session.
QUORIN_RECORD(SessionPollResponse, "struct SessionPollResponse", optional("session", &R::session));
QUORIN_RECORD(PendingConsent, "struct PendingConsent", required("sessionId", &R::sessionId),
              required("createdAt", &R::createdAt));
QUORIN_RECORD(PendingConsentResponse, "struct PendingConsentResponse",
              required("pending", &R::pending));

#undef QUORIN_RECORD

template <>
struct Enum<backend::PlanTier> {
  // Names are matched to enumerators by position: Basic is 0 and "TIER_BASIC", Plus is 1 and
  // "TIER_PLUS", Team is 2 and "TIER_TEAM". Reordering either side alone would silently swap
  // tiers, and a new enumerator needs its name at the same index and a larger array size.
  static constexpr std::array<std::string_view, 3> names{"TIER_BASIC", "TIER_PLUS", "TIER_TEAM"};
};

}  // namespace quorin::json
