// The last client identity parsed for the mutual-TLS client, kept by the
// digest of its stored bytes: decoding the key costs more than the rest of a
// poll, and the stored pair rarely changes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "backend/http_client.hpp"

namespace quorin::backend {

// The identity `pem` holds: the one parsed last time when the text is the same,
// else newly parsed (and kept). Errors as parse_client_identity's.
Result<std::shared_ptr<const ClientIdentity>, std::string> cached_client_identity(
    std::string_view pem);

}  // namespace quorin::backend
