// The viewer's SDP offer as the answering side reads it: the summary (m-line
// mids, the H.264 video entry), the m-line a candidate belongs to, and the
// candidate lines the offer carries.
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "media/sdp_offer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace media = quorin::media;
  const std::string_view text = quorin::fuzz::as_text(data, size);

  // Every line, as the reader splits them (LF, an optional CR before it).
  std::vector<std::string_view> lines;
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }

  if (auto summary = media::summarize_offer(text)) {
    std::size_t mlines = 0;
    for (auto line : lines) mlines += line.starts_with("m=") ? 1 : 0;
    QUORIN_FUZZ_CHECK(summary->mids.size() == mlines);
    if (summary->video) {
      const auto& video = *summary->video;
      QUORIN_FUZZ_CHECK(video.mline < summary->mids.size());
      QUORIN_FUZZ_CHECK(summary->mids[video.mline] == video.mid);
      QUORIN_FUZZ_CHECK(video.rtx_payload_type != video.payload_type);
    }
    // A candidate named by mid lands on the first m-line with that mid.
    for (const auto& mid : summary->mids) {
      const auto index = media::candidate_mline(*summary, std::nullopt, mid);
      QUORIN_FUZZ_CHECK(index < summary->mids.size() && summary->mids[index] == mid);
    }
    QUORIN_FUZZ_CHECK(media::candidate_mline(*summary, 7, std::string("x")) == 7);
  }

  for (auto line : lines) {
    if (!line.starts_with("a=candidate")) continue;
    if (auto candidate = media::normalize_candidate(line)) {
      QUORIN_FUZZ_CHECK(candidate->starts_with("candidate:"));
      QUORIN_FUZZ_CHECK(candidate->find_first_of(std::string_view("\r\n\0", 3)) ==
                        std::string::npos);
    }
  }
  return 0;
}
