// Control-grant watermarks and the multi-stream registry.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "session/control_grant.hpp"
#include "session/multi_stream.hpp"

namespace quorin::session {
namespace {

TEST(ControlWatermarks, SequenceOfGrantsAndForgets) {
  // Each step: an action on a screen share and the expected answer of a grant.
  struct Step {
    std::string share;
    std::optional<std::uint64_t> grant;  // none: forget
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
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    if (!s.grant) {
      registry.control_grant_forget(s.share);
      EXPECT_FALSE(registry.watermarks->watermark(s.share).has_value()) << i;
      continue;
    }
    const auto before = registry.watermarks->watermark(s.share);
    EXPECT_EQ(registry.control_grant_advance(s.share, *s.grant), s.accepted) << "step " << i;
    EXPECT_EQ(registry.watermarks->watermark(s.share), s.accepted ? s.grant : before)
        << "step " << i;
  }
  EXPECT_EQ(registry.grants->size(), 0u);  // the grant map is passed along untouched
}

TEST(MultiStreamRegistry, EmptySdpIsRefusedBeforeAnyEntryIsMade) {
  MultiStreamRegistry reg;
  auto offer = reg.apply_remote_offer("p1", "");
  ASSERT_FALSE(offer.ok());
  EXPECT_EQ(offer.error().display(), "internal: apply_remote_offer for p1: empty SDP");
  auto answer = reg.apply_remote_answer("p1", "");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().display(), "internal: apply_remote_answer for p1: empty SDP");
  EXPECT_EQ(reg.size(), 0u);
}

TEST(MultiStreamRegistry, EntriesKeepTheLatestSdpAndEveryCandidate) {
  MultiStreamRegistry reg;
  ASSERT_TRUE(reg.multi_stream_push("p1", {"c1", "0", 0, std::nullopt}).ok());
  auto first = reg.entry("p1");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->remote_candidates.size(), 1u);
  EXPECT_FALSE(first->remote_offer || first->remote_answer);

  ASSERT_TRUE(reg.apply_remote_offer("p1", "offer-1").ok());
  ASSERT_TRUE(reg.apply_remote_offer("p1", "offer-2").ok());
  ASSERT_TRUE(reg.apply_remote_answer("p1", "answer-1").ok());
  ASSERT_TRUE(reg.multi_stream_push("p1", {"c2", std::nullopt, std::nullopt, "uf"}).ok());
  ASSERT_TRUE(reg.apply_remote_answer("p2", "answer-p2").ok());

  auto p1 = reg.entry("p1");
  ASSERT_TRUE(p1.has_value());
  EXPECT_EQ(p1->remote_offer, std::optional<std::string>("offer-2"));
  EXPECT_EQ(p1->remote_answer, std::optional<std::string>("answer-1"));
  ASSERT_EQ(p1->remote_candidates.size(), 2u);
  EXPECT_EQ(p1->remote_candidates[0].candidate, "c1");
  EXPECT_EQ(p1->remote_candidates[1].username_fragment, std::optional<std::string>("uf"));
  EXPECT_EQ(reg.size(), 2u);
  EXPECT_FALSE(reg.entry("P1").has_value());
}

}  // namespace
}  // namespace quorin::session
