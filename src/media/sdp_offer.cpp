/*
 * Reads a viewer's SDP offer into the few facts an answer needs, and cleans up the ICE candidates
 * that follow it. summarize_offer first gathers each media section's attributes, then picks one
 * H.264 format from them, along with its retransmission format and header extension ids. It also
 * records every section's mid in order, which candidate_mline later searches to place a candidate
 * that names no index. The small text helpers return views or empty optionals, and malformed input
 * comes back as an error text rather than an exception.
 */
#include "media/sdp_offer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <sstream>

namespace quorin::media {
namespace {

// The views point into `text`, which must outlive them. Blank lines at the end are dropped, but
// one in the middle is kept and makes summarize_offer refuse the offer.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Must leave the loop here: npos + 1 wraps to 0, so the text would never get shorter.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Only spaces separate words, and a run of them counts as one; tabs and line breaks stay inside a
// word.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ') ++j;
    if (j > i) words.push_back(text.substr(i, j - i));
    i = j;
  }
  return words;
}

// The whole text has to be a number that fits an int: "96" gives 96, while "", "96x" and " 96"
// give nothing. A minus sign is accepted, so callers that need a range check it themselves.
std::optional<int> to_int(std::string_view text) {
  int value = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || p != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "key=value;key=value" of an a=fmtp line, keys lower-cased.
std::map<std::string, std::string> fmtp_params(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    std::size_t end = text.find(';');
    std::string_view item = text.substr(0, end);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    if (std::size_t eq = item.find('='); eq != std::string_view::npos) {
      // A repeated key keeps its last value, and an item without "=" is skipped. Values keep their
      // case.
      out[lower(item.substr(0, eq))] = std::string(item.substr(eq + 1));
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// profile_idc 66 (baseline) with constraint_set1: constrained baseline.
bool is_constrained_baseline(std::string_view profile_level_id) {
  if (profile_level_id.size() != 6) return false;
  unsigned value = 0;
  auto [p, ec] = std::from_chars(profile_level_id.data(), profile_level_id.data() + 6, value, 16);
  if (ec != std::errc{} || p != profile_level_id.data() + 6) return false;
  // For "42e01f" the top byte is 0x42 and the middle byte 0xe0 has bit 0x40 set, so it passes;
  // "42001f" has a middle byte of 0 and does not.
  return (value >> 16) == 0x42 && ((value >> 8) & 0x40) != 0;
}

// One m= section as parsed. `formats` keeps the offer's order, which the choice of codec relies
// on; the maps are sorted by payload type and lose it.
struct MediaSection {
  std::string kind;
  std::vector<int> formats;
  std::string mid;
  std::map<int, std::string> rtpmap;  // pt -> "H264/90000"
  std::map<int, std::map<std::string, std::string>> fmtp;
  std::optional<int> twcc;
  std::optional<int> playout_delay;
};

}  // namespace

// Parsing finishes before anything is chosen, because a format's rtpmap and fmtp lines come after
// the m= line that lists it. An offer with no usable H.264 is not an error: `video` just stays
// empty.
Result<OfferSummary, std::string> summarize_offer(std::string_view sdp) {
  const auto lines = split_lines(sdp);
  if (lines.empty()) return fail(std::string("empty session description"));
  if (lines.front() != "v=0") return fail(std::string("session description must start with v=0"));
  std::vector<MediaSection> media;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.size() < 2 || line[1] != '=' || !std::islower(static_cast<unsigned char>(line[0]))) {
      return fail(fmt::format("line {} is not of the form <type>=<value>", i + 1));
    }
    std::string_view value = line.substr(2);
    if (line[0] == 'm') {
      auto words = split_words(value);
      if (words.size() < 4) return fail(fmt::format("line {}: malformed m= line", i + 1));
      MediaSection section;
      section.kind = std::string(words[0]);
      // Formats start at the fourth word, after media, port and protocol. Names that are not
      // numbers, such as a data channel's "webrtc-datachannel", are skipped.
      for (std::size_t w = 3; w < words.size(); ++w) {
        if (auto pt = to_int(words[w])) section.formats.push_back(*pt);
      }
      media.push_back(std::move(section));
      continue;
    }
    // Attributes ahead of the first m= line belong to the whole session and are ignored.
    if (line[0] != 'a' || media.empty()) continue;
    MediaSection& m = media.back();
    if (value.starts_with("mid:")) {
      m.mid = std::string(value.substr(4));
    } else if (value.starts_with("rtpmap:")) {
      auto words = split_words(value.substr(7));
      if (words.size() >= 2) {
        if (auto pt = to_int(words[0])) m.rtpmap[*pt] = std::string(words[1]);
      }
    } else if (value.starts_with("fmtp:")) {
      std::string_view rest = value.substr(5);
      std::size_t sp = rest.find(' ');
      if (sp != std::string_view::npos) {
        if (auto pt = to_int(rest.substr(0, sp))) m.fmtp[*pt] = fmtp_params(rest.substr(sp + 1));
      }
    } else if (value.starts_with("extmap:")) {
      auto words = split_words(value.substr(7));
      if (words.size() >= 2) {
        // The id may carry a direction: "3/sendonly" gives "3". Without a slash, find returns npos
        // and the whole word is taken.
        std::string_view id = words[0].substr(0, words[0].find('/'));
        if (words[1] == kTransportWideCcUri) {
          if (auto n = to_int(id)) m.twcc = *n;
        } else if (words[1] == kPlayoutDelayUri) {
          if (auto n = to_int(id)) m.playout_delay = *n;
        }
      }
    }
  }

  OfferSummary summary;
  for (std::uint32_t index = 0; index < media.size(); ++index) {
    const MediaSection& m = media[index];
    // Added for every section, even with an empty mid, so that a position in `mids` equals the
    // m-line index.
    summary.mids.push_back(m.mid);
    if (summary.video || m.kind != "video") continue;
    // The offer's order is the viewer's preference: take the first H.264 entry
    // with packetization-mode=1 (the only mode the payloader sends), preferring
    // one that declares constrained baseline, which is what the encoder makes.
    // (Once media flows, webrtcbin also matches the stream's own profile, so a
    // plain-baseline entry would be refused on renegotiation.)
    std::optional<int> chosen;
    bool chosen_constrained = false;
    for (int pt : m.formats) {
      auto map = m.rtpmap.find(pt);
      if (map == m.rtpmap.end() || lower(map->second) != "h264/90000") continue;
      auto params = m.fmtp.find(pt);
      // Without an fmtp line no packetization-mode was declared, so the format cannot qualify.
      if (params == m.fmtp.end()) continue;
      auto mode = params->second.find("packetization-mode");
      if (mode == params->second.end() || mode->second != "1") continue;
      auto profile = params->second.find("profile-level-id");
      const bool constrained =
          profile != params->second.end() && is_constrained_baseline(profile->second);
      // A constrained entry replaces an unconstrained one once, and nothing replaces it after
      // that. With 96 as "42001f", 98 and 100 both as "42e01f", the result is 98.
      if (!chosen || (constrained && !chosen_constrained)) {
        chosen = pt;
        chosen_constrained = constrained;
      }
    }
    if (chosen) {
      const int pt = *chosen;
      // Cannot throw: a format is chosen only if it has an fmtp entry.
      const auto& params = m.fmtp.at(pt);
      OfferedVideo video;
      video.mline = index;
      video.mid = m.mid;
      video.payload_type = pt;
      if (auto p = params.find("profile-level-id"); p != params.end()) {
        video.profile_level_id = p->second;
      }
      // Retransmission is its own payload type pointing back through "apt": with 96 chosen,
      // "fmtp:97 apt=96" and "rtpmap:97 rtx/90000" give 97. If several match, the highest number
      // wins, as the map is walked in ascending order.
      for (const auto& [rtx_pt, rtx_params] : m.fmtp) {
        auto apt = rtx_params.find("apt");
        auto rtx_map = m.rtpmap.find(rtx_pt);
        if (apt != rtx_params.end() && to_int(apt->second) == pt && rtx_map != m.rtpmap.end() &&
            lower(rtx_map->second).starts_with("rtx/")) {
          video.rtx_payload_type = rtx_pt;
        }
      }
      video.twcc_extension_id = m.twcc;
      video.playout_delay_extension_id = m.playout_delay;
      summary.video = std::move(video);
    }
  }
  return summary;
}

std::uint32_t candidate_mline(const OfferSummary& offer, std::optional<std::uint16_t> mline_index,
                              const std::optional<std::string>& mid) {
  // An explicit index wins over the mid and is returned as given; an unknown or absent mid falls
  // back to section 0.
  if (mline_index) return *mline_index;
  if (mid) {
    auto it = std::find(offer.mids.begin(), offer.mids.end(), *mid);
    if (it != offer.mids.end()) return static_cast<std::uint32_t>(it - offer.mids.begin());
  }
  return 0;
}

// Accepts the candidate with or without "a=" and "candidate:", and returns it with exactly one
// "candidate:" in front. The eight required words run from foundation to type; further ones pass
// through unchanged.
Result<std::string, std::string> normalize_candidate(std::string_view candidate) {
  std::string_view body = candidate;
  if (body.starts_with("a=")) body.remove_prefix(2);
  if (body.starts_with("candidate:")) body.remove_prefix(10);
  const auto words = split_words(body);
  if (words.size() < 8) return fail(std::string("candidate has too few fields"));
  const auto component = to_int(words[1]);
  const auto port = to_int(words[5]);
  const std::string transport = lower(words[2]);
  if (!component || *component < 1 || *component > 256) {
    return fail(std::string("invalid candidate component"));
  }
  if (transport != "udp" && transport != "tcp") {
    return fail(std::string("invalid candidate transport"));
  }
  // Checked digit by digit instead of with to_int, since a priority may exceed an int: 3000000000
  // is accepted here.
  if (words[3].empty() || !std::all_of(words[3].begin(), words[3].end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
      })) {
    return fail(std::string("invalid candidate priority"));
  }
  if (!port || *port < 0 || *port > 65535) return fail(std::string("invalid candidate port"));
  if (words[6] != "typ") return fail(std::string("candidate lacks \"typ\""));
  static constexpr std::string_view kTypes[] = {"host", "srflx", "prflx", "relay"};
  if (std::find(std::begin(kTypes), std::end(kTypes), words[7]) == std::end(kTypes)) {
    return fail(std::string("invalid candidate type"));
  }
  // split_words leaves line breaks inside words, and the foundation and address are not checked
  // above, so the whole body is scanned to keep the result on one line.
  for (char c : body) {
    if (c == '\r' || c == '\n' || c == '\0')
      return fail(std::string("candidate holds a line break"));
  }
  return fmt::format("candidate:{}", body);
}

}  // namespace quorin::media
