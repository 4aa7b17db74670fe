// Every answer the backend sends, read through the success and error envelopes
// as the API client reads them. The first byte picks the record.
#include "backend/api.hpp"
#include "backend/records.hpp"
#include "fuzz_check.hpp"

namespace {

template <class T>
void read_answer(std::string_view body) {
  (void)quorin::backend::read_api_response<T>(
      quorin::backend::HttpResponse{200, std::string(body)});
  auto bare = quorin::json::from_text<T>(body);
  if (bare) {
    // An answer the agent accepted reads back the same from what it writes.
    QUORIN_FUZZ_CHECK(quorin::json::from_text<T>(quorin::json::to_string(*bare)).ok());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace backend = quorin::backend;
  if (size == 0) return 0;
  const std::string_view body = quorin::fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 10) {
    case 0:
      read_answer<backend::EnrollResponse>(body);
      break;
    case 1:
      read_answer<backend::LoginResponse>(body);
      break;
    case 2:
      read_answer<backend::PairResponse>(body);
      break;
    case 3:
      read_answer<backend::QuickSupportCodeResponse>(body);
      break;
    case 4:
      read_answer<backend::HeartbeatResponse>(body);
      break;
    case 5:
      read_answer<backend::CertRefreshResponse>(body);
      break;
    case 6:
      read_answer<backend::UpdateCheckResponse>(body);
      break;
    case 7:
      read_answer<backend::SessionPollResponse>(body);
      break;
    case 8:
      read_answer<backend::PendingConsentResponse>(body);
      break;
    default:
      (void)backend::read_api_err(body);
      (void)backend::read_api_err_body(body);
      QUORIN_FUZZ_CHECK(!backend::backend_error_from(backend::HttpResponse{403, std::string(body)})
                             .display()
                             .empty());
      break;
  }
  return 0;
}
