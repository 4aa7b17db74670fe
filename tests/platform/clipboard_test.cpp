// Clipboard text both ways between the agent and another X client (plain
// Xlib, its own connection) under a private Xvfb.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/clipboard.hpp"
#include "support/xvfb.hpp"
#include "x11_test_client.hpp"

namespace quorin::platform {
namespace {

using testing::ForeignClipboard;
using testing::Xvfb;
using Behaviour = ForeignClipboard::Behaviour;

// Each test plays the agent's write_clipboard_text and read_clipboard_text against a second X
// client, which pastes from the agent or owns the clipboard itself. The fixture starts a new
// server for each test and exports its display before the first clipboard call, so a test begins
// with no owner and nothing left from the one before. Tests that need a missing or dying display
// do without the fixture and set DISPLAY themselves.
class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    x_ = Xvfb::start();
    ASSERT_TRUE(x_) << Xvfb::last_error();
    x_->export_display();
  }
  std::unique_ptr<Xvfb> x_;
};

TEST_F(ClipboardTest, TextWrittenByTheAgentIsPastedByAnotherProgram) {
  // The empty string is a case of its own: the paste must succeed with zero bytes, not fail as if
  // nothing were offered.
  for (const std::string text : {"hello", "grüße ✓ \"quoted\"\nline two", ""}) {
    ASSERT_TRUE(write_clipboard_text(text).ok());
    auto pasted = ForeignClipboard::paste("UTF8_STRING");
    ASSERT_TRUE(pasted) << text;
    EXPECT_EQ(pasted->type, "UTF8_STRING");
    EXPECT_EQ(pasted->bytes, text);
  }
}

TEST_F(ClipboardTest, TheAgentOffersItsTargetsAndLatin1ForOldPrograms) {
  ASSERT_TRUE(write_clipboard_text("café €").ok());
  auto targets = ForeignClipboard::paste("TARGETS");
  ASSERT_TRUE(targets);
  EXPECT_EQ(targets->type, "ATOM");
  // Xlib hands over 32-bit property items as longs, so three atoms take 3 * 8 = 24 bytes where a
  // long has 8.
  EXPECT_GE(targets->bytes.size(), 3 * sizeof(long));
  auto latin1 = ForeignClipboard::paste("STRING");
  ASSERT_TRUE(latin1);
  EXPECT_EQ(latin1->type, "STRING");
  // Latin-1 has é as the single byte E9 but no €, which becomes a question mark. The space after
  // \xe9 also ends the hex escape.
  EXPECT_EQ(latin1->bytes, "caf\xe9 ?");
  EXPECT_FALSE(ForeignClipboard::paste("image/png"));
}

TEST_F(ClipboardTest, TheAgentKeepsServingUntilAnotherProgramCopies) {
  ASSERT_TRUE(write_clipboard_text("first").ok());
  // Each paste is a new request to the owner, so one answer must not end the agent's serving.
  for (int i = 0; i < 5; ++i) {
    auto pasted = ForeignClipboard::paste();
    ASSERT_TRUE(pasted);
    EXPECT_EQ(pasted->bytes, "first");
  }
  auto other = ForeignClipboard::own(Behaviour::ServeText, "theirs");
  ASSERT_TRUE(other);
  // The agent has let go: reading gives the other program's text, not its own.
  auto read = read_clipboard_text();
  ASSERT_TRUE(read.ok()) << read.error().display();
  EXPECT_EQ(*read, std::optional<std::string>("theirs"));
  // And the agent takes the clipboard back with the next write.
  ASSERT_TRUE(write_clipboard_text("mine again").ok());
  // The other client may learn of its loss a little after the write returns, so this waits up to
  // 100 * 10 ms, about a second, and stops as soon as ownership is gone.
  for (int i = 0; i < 100 && other->still_owner(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(other->still_owner());
  EXPECT_EQ(ForeignClipboard::paste()->bytes, "mine again");
}

TEST_F(ClipboardTest, TextCopiedByAnotherProgramIsRead) {
  // The stray byte FF must come back as U+FFFD, which is the three bytes EF BF BD. In the
  // incremental case the closing "end" after 5000 x's shows a transfer that stops early or loses
  // its tail.
  const struct {
    Behaviour behaviour;
    std::string served;
    // nullopt means no text at all, while an empty string is text of length zero; a read must keep
    // the two apart.
    std::optional<std::string> want;
  } cases[] = {
      {Behaviour::ServeText, "abc", "abc"},
      {Behaviour::ServeText, "ünïcødé ✓", "ünïcødé ✓"},
      {Behaviour::ServeText, std::string("ab\0cd", 5), "ab"},  // up to the first NUL
      {Behaviour::ServeText, "bad \xff utf8", "bad \xef\xbf\xbd utf8"},
      {Behaviour::ServeText, "", ""},
      {Behaviour::ServeImage, "", std::nullopt},  // no text on the clipboard
      {Behaviour::ServeIncr, std::string(5000, 'x') + "end", std::string(5000, 'x') + "end"},
  };
  for (const auto& c : cases) {
    auto other = ForeignClipboard::own(c.behaviour, c.served);
    ASSERT_TRUE(other);
    auto read = read_clipboard_text();
    ASSERT_TRUE(read.ok()) << read.error().display();
    EXPECT_EQ(*read, c.want) << c.served;
  }
}

// A fresh server has no clipboard owner. That is a successful read without a value, not an error.
TEST_F(ClipboardTest, AnEmptyClipboardHoldsNoText) {
  auto read = read_clipboard_text();
  ASSERT_TRUE(read.ok()) << read.error().display();
  EXPECT_FALSE(read->has_value());
}

TEST_F(ClipboardTest, AnOwnerThatNeverAnswersIsAFailureAfterTheTimeout) {
  auto other = ForeignClipboard::own(Behaviour::NeverAnswer);
  ASSERT_TRUE(other);
  const auto before = std::chrono::steady_clock::now();
  auto read = read_clipboard_text();
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().display(), "internal: the clipboard owner did not answer in time");
  // The bound only shows that the wait ends; it is not the timeout's exact length.
  EXPECT_LT(took, std::chrono::seconds(3));
}

// The agent is owner and reader at once here, so a read that held up its own serving would end in
// the timeout error.
TEST_F(ClipboardTest, TheAgentReadsBackWhatItWrote) {
  ASSERT_TRUE(write_clipboard_text("round trip").ok());
  auto read = read_clipboard_text();
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, std::optional<std::string>("round trip"));
}

TEST(ClipboardWithoutDisplayTest, BothOperationsFailWithoutEndingTheProcess) {
  ::setenv("DISPLAY", ":9997", 1);
  auto read = read_clipboard_text();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind(), AgentError::Kind::Internal);
  // The write follows a failed read on purpose: the first failure must leave the agent able to
  // report the second one too.
  auto written = write_clipboard_text("x");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().kind(), AgentError::Kind::Internal);
}

TEST(ClipboardDisplayLossTest, AfterTheDisplayGoesAWriteToANewDisplayWorks) {
  auto first = Xvfb::start();
  ASSERT_TRUE(first) << Xvfb::last_error();
  first->export_display();
  ASSERT_TRUE(write_clipboard_text("one").ok());
  // Xlib's default handler for a lost connection exits the process, so reaching the lines below
  // already shows that the loss was survived.
  first->kill_server();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto second = Xvfb::start();
  ASSERT_TRUE(second) << Xvfb::last_error();
  second->export_display();
  ASSERT_TRUE(write_clipboard_text("two").ok());
  auto pasted = ForeignClipboard::paste();
  ASSERT_TRUE(pasted);
  EXPECT_EQ(pasted->bytes, "two");
}

}  // namespace
}  // namespace quorin::platform
