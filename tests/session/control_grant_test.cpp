// Control-grant watermarks and the multi-stream registry.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "session/control_grant.hpp"
#include "session/multi_stream.hpp"

namespace quorin::session {
namespace {

// Exercises two in-memory stores keyed by string ids: one remembers the highest grant accepted per
// screen share, the other the SDPs and candidates received per participant. Each test builds its
// own store and drives it step by step, so later expectations rest on what earlier calls left
// behind. After a refusal the tests read the store back as well as the verdict or error text,
// since a refused call must leave counts, bytes and entries as they were. The limits come from the
// headers' constants, though some expected messages spell out their values.
TEST(ControlWatermarks, SequenceOfGrantsAndForgets) {
  // Each step: an action on a screen share and the expected answer of a grant.
  struct Step {
    std::string share;
    std::optional<std::uint64_t> grant;  // none: forget
    // Not read for a forget step, which is checked only for leaving no watermark.
    bool accepted = true;
  };
  const std::vector<Step> steps = {
      {"A", 5, true},
      {"A", 5, false},
      {"A", 4, false},
      {"A", 6, true},
      {"B", 1, true},  // another share is judged by its own watermark
      {"A", 1, false},
      {"A", std::nullopt},
      {"A", 1, true},  // forgotten: starts afresh
      {"C", 0, true},
      {"C", 0, true},
      {"C", 3, true},  // a stored 0 is no watermark
      {"C", 0, false},
      {"never-seen", std::nullopt},
      {"a", 1, true},  // ids compare byte for byte
      {"A", 18446744073709551615ull, true},
      {"A", 18446744073709551615ull, false},
  };
  ControlGrantRegistry registry{std::make_shared<ControlGrants>(),
                                std::make_shared<ControlWatermarks>()};
  // All steps share one registry, so their order matters: A accepts 1 near the end only because
  // the forget came after 6.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    // Tests whether a grant is present, not its value, so the steps granting 0 to C still go
    // through advance.
    if (!s.grant) {
      registry.control_grant_forget(s.share);
      EXPECT_FALSE(registry.watermarks->watermark(s.share).has_value()) << i;
      continue;
    }
    // Read before the advance, because a stale grant must leave this very value: after A's 5, the
    // refused 4 still leaves 5.
    const auto before = registry.watermarks->watermark(s.share);
    EXPECT_EQ(registry.control_grant_advance(s.share, *s.grant),
              s.accepted ? GrantVerdict::Accepted : GrantVerdict::Stale)
        << "step " << i;
    EXPECT_EQ(registry.watermarks->watermark(s.share), s.accepted ? s.grant : before)
        << "step " << i;
  }
  EXPECT_EQ(registry.grants->size(), 0u);  // the grant map is passed along untouched
}

// A full store refuses only ids it does not hold yet; a known share is still judged by its
// watermark.
TEST(ControlWatermarks, NewSharesOverTheLimitsAreRefusedKnownOnesStillAdvance) {
  ControlWatermarks marks;
  EXPECT_EQ(marks.advance(std::string(kMaxScreenShareIdBytes + 1, 's'), 1),
            GrantVerdict::OverLimit);
  // This id takes the first place, so the loop below starts at 1 and adds one fewer than the
  // limit.
  EXPECT_EQ(marks.advance(std::string(kMaxScreenShareIdBytes, 's'), 1), GrantVerdict::Accepted);
  for (std::size_t i = 1; i < kMaxScreenShares; ++i) {
    ASSERT_EQ(marks.advance("share-" + std::to_string(i), 1), GrantVerdict::Accepted) << i;
  }
  // Also shows that the overlong id refused at the start took no place.
  EXPECT_EQ(marks.size(), kMaxScreenShares);
  EXPECT_EQ(marks.advance("one-more", 1), GrantVerdict::OverLimit);
  EXPECT_FALSE(marks.watermark("one-more").has_value());
  EXPECT_EQ(marks.advance("share-1", 2), GrantVerdict::Accepted);
  // Stale rather than OverLimit: being full does not hide the verdict on a known share.
  EXPECT_EQ(marks.advance("share-1", 2), GrantVerdict::Stale);
  marks.forget("share-1");  // a freed place takes a new share
  EXPECT_EQ(marks.advance("one-more", 1), GrantVerdict::Accepted);
  marks.clear();
  EXPECT_EQ(marks.size(), 0u);
  EXPECT_FALSE(marks.watermark("share-2").has_value());
}

TEST(MultiStreamRegistry, LimitsRefuseWhatWouldGoOverAndChangeNothing) {
  MultiStreamRegistry reg;
  // Kept tiny so that the participant and candidate counts are reached long before the byte limit.
  const media::IceCandidatePayload small{"c", "0", 0, std::nullopt};
  // Ids: the limit's length is taken, one byte more is not.
  auto long_id = reg.multi_stream_push(std::string(kMaxParticipantIdBytes + 1, 'p'), small);
  ASSERT_FALSE(long_id.ok());
  // The message gives the length of an overlong id instead of repeating it.
  EXPECT_EQ(long_id.error().display(),
            "internal: multi_stream_push for <an id of 257 bytes>: dropped, participant id over "
            "256 bytes");
  ASSERT_TRUE(reg.multi_stream_push(std::string(kMaxParticipantIdBytes, 'p'), small).ok());
  // Participants.
  for (std::size_t i = 1; i < kMaxMultiStreamParticipants; ++i) {
    // Adds p1 to p31; with the long id above that makes 32.
    ASSERT_TRUE(reg.apply_remote_offer("p" + std::to_string(i), "v=0").ok()) << i;
  }
  // Refused through a different call than the one that filled the registry, so the participant
  // limit is common to both.
  auto extra = reg.apply_remote_answer("extra", "v=0");
  ASSERT_FALSE(extra.ok());
  EXPECT_EQ(extra.error().display(),
            "internal: apply_remote_answer for extra: dropped, already 32 participants");
  EXPECT_EQ(reg.size(), kMaxMultiStreamParticipants);
  // Candidates of one participant.
  for (std::size_t i = 0; i < kMaxCandidatesPerParticipant; ++i) {
    ASSERT_TRUE(reg.multi_stream_push("p1", small).ok()) << i;
  }
  auto more = reg.multi_stream_push("p1", small);
  ASSERT_FALSE(more.ok());
  EXPECT_EQ(more.error().display(),
            "internal: multi_stream_push for p1: dropped, already 64 candidates");
  EXPECT_EQ(reg.entry("p1")->remote_candidates.size(), kMaxCandidatesPerParticipant);
}

TEST(MultiStreamRegistry, StoredBytesFollowReplacementsUpToTheLimitAndClearEmptiesAll) {
  MultiStreamRegistry reg;
  const std::size_t big = 1u << 20;
  ASSERT_TRUE(reg.apply_remote_offer("a", std::string(big, 'o')).ok());
  // The extra byte is the id "a", which counts towards the stored bytes along with the SDP.
  EXPECT_EQ(reg.stored_bytes(), big + 1);
  // A replaced SDP counts once: a hundred offers of 1 MiB hold 1 MiB.
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(reg.apply_remote_offer("a", std::string(big, 'O')).ok());
  EXPECT_EQ(reg.stored_bytes(), big + 1);
  ASSERT_TRUE(reg.apply_remote_answer("a", std::string(big, 'a')).ok());
  ASSERT_TRUE(reg.apply_remote_offer("b", std::string(big, 'o')).ok());
  // Offer and answer of a plus the offer of b are three big SDPs, and the two one-letter ids add
  // 2.
  EXPECT_EQ(reg.stored_bytes(), 3 * big + 2);
  // The next MiB would pass the limit (4 MiB): refused, nothing changes.
  auto over = reg.apply_remote_answer("b", std::string(big, 'a'));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().display(),
            "internal: apply_remote_answer for b: dropped, the session's multi-stream records "
            "would exceed 4194304 bytes");
  // Participant b stays, with its offer; only the refused answer is absent.
  EXPECT_FALSE(reg.entry("b")->remote_answer.has_value());
  auto candidate = reg.multi_stream_push("c", {std::string(big, 'c'), std::nullopt, 0, "u"});
  ASSERT_FALSE(candidate.ok());
  // The refusal must not leave an empty entry behind for a participant first seen in this call.
  EXPECT_FALSE(reg.entry("c").has_value());
  EXPECT_EQ(reg.stored_bytes(), 3 * big + 2);
  // A smaller replacement frees room.
  ASSERT_TRUE(reg.apply_remote_offer("a", "v=0").ok());
  ASSERT_TRUE(reg.apply_remote_answer("b", std::string(big, 'a')).ok());
  // The 3-byte offer brings the total down to 2 * big + 5, so the answer refused before now fits.
  EXPECT_EQ(reg.stored_bytes(), 3 * big + 5);
  reg.clear();
  EXPECT_EQ(reg.size(), 0u);
  EXPECT_EQ(reg.stored_bytes(), 0u);
  EXPECT_FALSE(reg.entry("a").has_value());
}

TEST(MultiStreamRegistry, EmptySdpIsRefusedBeforeAnyEntryIsMade) {
  MultiStreamRegistry reg;
  auto offer = reg.apply_remote_offer("p1", "");
  ASSERT_FALSE(offer.ok());
  EXPECT_EQ(offer.error().display(), "internal: apply_remote_offer for p1: empty SDP");
  auto answer = reg.apply_remote_answer("p1", "");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().display(), "internal: apply_remote_answer for p1: empty SDP");
  // Both refusals came before p1 was created, so no participant place is used up.
  EXPECT_EQ(reg.size(), 0u);
}

TEST(MultiStreamRegistry, EntriesKeepTheLatestSdpAndEveryCandidate) {
  MultiStreamRegistry reg;
  // A candidate may arrive before any SDP and creates the entry itself.
  ASSERT_TRUE(reg.multi_stream_push("p1", {"c1", "0", 0, std::nullopt}).ok());
  auto first = reg.entry("p1");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->remote_candidates.size(), 1u);
  EXPECT_FALSE(first->remote_offer || first->remote_answer);

  ASSERT_TRUE(reg.apply_remote_offer("p1", "offer-1").ok());
  ASSERT_TRUE(reg.apply_remote_offer("p1", "offer-2").ok());
  ASSERT_TRUE(reg.apply_remote_answer("p1", "answer-1").ok());
  ASSERT_TRUE(reg.multi_stream_push("p1", {"c2", std::nullopt, std::nullopt, "uf"}).ok());
  // An answer is accepted for a participant that never had an offer.
  ASSERT_TRUE(reg.apply_remote_answer("p2", "answer-p2").ok());

  auto p1 = reg.entry("p1");
  ASSERT_TRUE(p1.has_value());
  EXPECT_EQ(p1->remote_offer, std::optional<std::string>("offer-2"));
  EXPECT_EQ(p1->remote_answer, std::optional<std::string>("answer-1"));
  // Asserted, not just expected, because the lines below index both elements.
  ASSERT_EQ(p1->remote_candidates.size(), 2u);
  EXPECT_EQ(p1->remote_candidates[0].candidate, "c1");
  EXPECT_EQ(p1->remote_candidates[1].username_fragment, std::optional<std::string>("uf"));
  EXPECT_EQ(reg.size(), 2u);
  EXPECT_FALSE(reg.entry("P1").has_value());
}

}  // namespace
}  // namespace quorin::session
