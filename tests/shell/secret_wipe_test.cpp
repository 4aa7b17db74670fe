// Secrets leave no copies in freed memory: the JSON writer's growth path and
// its sorted copy of free objects, wiped JSON trees and strings, and appends
// to a secret text. Every block freed while a test watches is searched for the
// secret (this program replaces the global allocation functions to see them).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/json/parser.hpp"
#include "core/json/value.hpp"
#include "core/json/write.hpp"
#include "core/secure_buffer.hpp"

namespace {

constexpr char kSecret[] = "pw-7f3a9c21-secret-passphrase";  // longer than a short string
constexpr std::size_t kHeader = 2 * sizeof(std::max_align_t);

std::atomic<bool> g_watching{false};
std::atomic<int> g_copies_freed{0};

void* allocate(std::size_t n) {
  auto* base = static_cast<unsigned char*>(std::malloc(n + kHeader));
  if (base == nullptr) throw std::bad_alloc();
  std::memcpy(base, &n, sizeof n);
  return base + kHeader;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  auto* base = static_cast<unsigned char*>(p) - kHeader;
  std::size_t n = 0;
  std::memcpy(&n, base, sizeof n);
  if (g_watching.load() && memmem(p, n, kSecret, sizeof kSecret - 1) != nullptr) {
    g_copies_freed.fetch_add(1);
  }
  std::free(base);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace quorin {
namespace {

// Counts the freed blocks holding the secret while `body` runs.
template <class F>
int copies_freed_during(F body) {
  g_copies_freed = 0;
  g_watching = true;
  body();
  g_watching = false;
  return g_copies_freed.load();
}

TEST(SecretWipe, TheWatchSeesAnUnwipedCopy) {
  // The probe itself works: a plain string's freed block is seen.
  auto* plain = new std::string(kSecret);
  EXPECT_EQ(copies_freed_during([&] { delete plain; }), 1);
}

TEST(SecretWipe, JsonWriterGrowthLeavesNoCopies) {
  const std::string filler(600, 'f');
  // A free object: the secret goes out first ("a" < "z"), then the text grows
  // several times past its reserve.
  json::Value object = json::Value::object();
  object.set("z", filler);
  object.set("a", kSecret);
  // The template path too: a list whose first element is the secret.
  const std::vector<std::string> list = {kSecret, filler, filler};
  std::string from_object;
  std::string from_list;
  EXPECT_EQ(copies_freed_during([&] {
              from_object = json::to_string(object);
              from_list = json::to_string(list);
            }),
            0);
  EXPECT_EQ(from_object, "{\"a\":\"" + std::string(kSecret) + "\",\"z\":\"" + filler + "\"}");
  EXPECT_EQ(from_list, "[\"" + std::string(kSecret) + "\",\"" + filler + "\",\"" + filler + "\"]");
  secure_wipe(from_object);
  secure_wipe(from_list);
  object.wipe();
}

TEST(SecretWipe, WipedTreesAndStringsFreeNoCopies) {
  auto* tree = new json::Value(json::Value::object());
  tree->set("args", json::Value::object()).set(kSecret, kSecret);
  tree->set("list", json::Value::array()).push(std::string(kSecret) + "-more");
  tree->wipe();
  EXPECT_EQ(tree->find("args"), nullptr);  // names are wiped too
  ASSERT_EQ(tree->as_object().size(), 2u);
  EXPECT_EQ(tree->as_object()[0].value.as_object()[0].value, json::Value(""));
  EXPECT_EQ(copies_freed_during([&] { delete tree; }), 0);

  // A short string keeps its characters in its own buffer after a move.
  std::string short_secret = "pw-short";
  std::string taken = std::move(short_secret);
  secure_wipe(short_secret);
  short_secret.resize(short_secret.capacity());
  EXPECT_EQ(short_secret.find_first_not_of('\0'), std::string::npos);
  EXPECT_EQ(taken, "pw-short");

  auto* heap_secret = new std::string(kSecret);
  secure_wipe(*heap_secret);
  EXPECT_TRUE(heap_secret->empty());
  EXPECT_EQ(copies_freed_during([&] { delete heap_secret; }), 0);
}

TEST(SecretWipe, ParsingAnAnswerLeavesNoCopiesOnceItsTreeIsWiped) {
  const std::string token = std::string(kSecret) + std::string(300, 't') + "\\u00e9\\n";
  const std::string body = "{\"data\":{\"accessToken\":\"" + token + "\",\"user\":\"u\"}}";
  EXPECT_EQ(copies_freed_during([&] {
              auto parsed = json::parse(body);
              ASSERT_TRUE(parsed);
              const json::Value* data = parsed->find("data");
              ASSERT_TRUE(data && data->find("accessToken"));
              EXPECT_EQ(data->find("accessToken")->as_string().size(),
                        sizeof kSecret - 1 + 300 + 3);  // é as two bytes, then \n
              parsed->wipe();
            }),
            0);
}

TEST(SecretWipe, AppendingToASecretTextLeavesNoCopies) {
  std::string answer = std::string("{\"accessToken\":\"") + kSecret;
  EXPECT_EQ(copies_freed_during([&] {
              for (int i = 0; i < 200; ++i) append_wiping(answer, "0123456789abcdef");
            }),
            0);
  EXPECT_EQ(answer.size(), 16 + sizeof kSecret - 1 + 200 * 16);
  secure_wipe(answer);
}

}  // namespace
}  // namespace quorin
