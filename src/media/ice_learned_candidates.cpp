/*
 * Parses candidate attributes into comparable targets and matches those the viewer sent with those
 * libnice learned. Whichever of sent() and learned() completes a match returns the candidate to
 * add again, and again_ limits that to once per target until clear(). Lookups compare whole
 * targets, so both callers must supply them in the form candidate_target produces: lower-case
 * transport and libnice's spelling of the address.
 */
#include "media/ice_learned_candidates.hpp"

#include <nice/address.h>

#include <charconv>
#include <vector>

namespace quorin::media {
namespace {

std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

template <class T>
std::optional<T> number(std::string_view word) {
  // The whole word must be a number that fits T: "70000" as a 16-bit port gives none, and so does
  // "50a".
  T value{};
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

// An IP address as libnice writes it; anything else (an mDNS name) as it is.
std::string canonical_address(std::string_view address) {
  // The copy supplies the terminating zero libnice needs. Different spellings of one address then
  // compare equal: "0:0:0:0:0:0:0:1" and "::1" both end as "::1".
  const std::string text(address);
  NiceAddress parsed;
  nice_address_init(&parsed);
  if (!nice_address_set_from_string(&parsed, text.c_str())) return text;
  gchar out[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&parsed, out);
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::optional<CandidateTarget> candidate_target(std::string_view attribute) {
  if (attribute.starts_with("candidate:")) attribute.remove_prefix(10);
  const auto words = words_of(attribute);
  // The words are foundation, component, transport, priority, address, port, "typ" and the type,
  // so eight is the minimum. Extensions after them are ignored.
  if (words.size() < 8 || words[6] != "typ") return std::nullopt;
  const auto component = number<std::uint32_t>(words[1]);
  const auto port = number<std::uint16_t>(words[5]);
  if (!component || !port) return std::nullopt;
  return CandidateTarget{*component, lower(words[2]), canonical_address(words[4]), *port};
}

std::string retyped_candidate(std::string_view attribute) {
  constexpr std::string_view kTyp = " typ ";
  const std::size_t at = attribute.find(kTyp);
  if (at == std::string_view::npos) return std::string(attribute);
  const std::size_t start = at + kTyp.size();
  std::size_t end = attribute.find(' ', start);
  if (end == std::string_view::npos) end = attribute.size();
  const std::string_view type = attribute.substr(start, end - start);
  // Only the type word is swapped and the rest is kept: "typ relay raddr" becomes "typ srflx
  // raddr", and "typ srflx raddr" becomes "typ host raddr".
  std::string out(attribute.substr(0, start));
  out += type == "srflx" ? "host" : "srflx";
  out += attribute.substr(end);
  return out;
}

std::optional<CandidateAgain> LearnedCandidates::sent(const CandidateTarget& target,
                                                      std::string_view attribute,
                                                      std::uint32_t mline) {
  std::lock_guard lock(mutex_);
  // Stored already retyped, so learned() can return it unchanged. A repeated send replaces the
  // earlier attribute and media line.
  CandidateAgain again{retyped_candidate(attribute), mline};
  sent_[target] = again;
  const auto it = learned_.find(target);
  // The insert comes last so that a target is marked as added again only when it really is
  // returned; an earlier condition that fails leaves it open for a later call.
  if (it == learned_.end() || !it->second || !again_.insert(target).second) return std::nullopt;
  return again;
}

std::optional<CandidateAgain> LearnedCandidates::learned(const CandidateTarget& target) {
  std::lock_guard lock(mutex_);
  // A relay's candidates are UDP: only a UDP target is left unpaired with it.
  const bool unpaired = target.transport == "udp" && relays_.contains(target.component);
  // try_emplace keeps the first verdict. A target learned before the relay stays false even if it
  // is reported again once the relay is there.
  const bool needed = learned_.try_emplace(target, unpaired).first->second;
  const auto it = sent_.find(target);
  if (!needed || it == sent_.end() || !again_.insert(target).second) return std::nullopt;
  return it->second;
}

void LearnedCandidates::relay_gathered(std::uint32_t component) {
  std::lock_guard lock(mutex_);
  relays_.insert(component);
}

void LearnedCandidates::clear() {
  // libnice keeps its local candidates, the relays among them, over an ICE
  // restart.
  std::lock_guard lock(mutex_);
  sent_.clear();
  learned_.clear();
  again_.clear();
}

}  // namespace quorin::media
