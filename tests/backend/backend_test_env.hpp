// Shared pieces of the tests that run the agent's backend code against the test
// backend over real TLS: one backend and one runtime per test process, a fresh
// key store per test.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>

#include "core/config.hpp"
#include "core/json/parser.hpp"
#include "core/runtime.hpp"
#include "platform/linux/file_key_store.hpp"
#include "test_backend_fixture.hpp"

namespace quorin::testing {

TestBackend* shared_backend();
Runtime& test_runtime();

// Runs a task on the shared runtime from the test thread.
template <class T>
T run(Task<T> task) {
  return test_runtime().block_on(std::move(task));
}

// The text of a JSON string member, "" when absent.
std::string member_text(const json::Value& object, std::string_view key);
json::Value parse_json(std::string_view text);

class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  TestBackend& backend() { return *backend_; }
  platform::SecureStore& store() { return *store_; }
  std::optional<std::string> stored(platform::KeyId id);

  TestBackend* backend_ = nullptr;
  std::filesystem::path store_dir_;
  std::unique_ptr<platform::linux_impl::FileKeyStore> store_;
  ApiConfig config_;
};

}  // namespace quorin::testing
