/*
 * Holds the process-wide backend and runtime, and the fixture that gives each test a reset backend
 * and its own key store directory. Both shared objects are made on first use and then kept, so
 * tests in one process depend on the reset in SetUp.
 */
#include "backend_test_env.hpp"

#include <cstdlib>

namespace quorin::testing {

TestBackend* shared_backend() {
  // The initialiser runs once. If the start fails, the null pointer stays and each later SetUp
  // stops at its check.
  static std::unique_ptr<TestBackend> backend = [] {
    // The test must never reach a real proxy.
    ::unsetenv("http_proxy");
    ::unsetenv("https_proxy");
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("ALL_PROXY");
    ::unsetenv("all_proxy");
    return TestBackend::start();
  }();
  return backend.get();
}

Runtime& test_runtime() {
  static Runtime runtime(2, 4);
  return runtime;
}

std::string member_text(const json::Value& object, std::string_view key) {
  const json::Value* v = object.is_object() ? object.find(key) : nullptr;
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

json::Value parse_json(std::string_view text) {
  auto v = json::parse(text);
  return v ? *v : json::Value();
}

void BackendTest::SetUp() {
  backend_ = shared_backend();
  ASSERT_NE(backend_, nullptr) << "the test backend did not start";
  backend_->reset();
  store_dir_ = make_temp_dir("quorin-store");
  // The temporary stream closes the file at the end of this statement, before the store is given
  // its path.
  std::ofstream(store_dir_ / "machine-id") << "00112233445566778899aabbccddeeff\n";
  store_ = std::make_unique<platform::linux_impl::FileKeyStore>(
      platform::linux_impl::FileKeyStoreOptions{store_dir_ / "Quorin", store_dir_ / "machine-id"});
  config_ = load_api_config();
}

// GoogleTest also calls this after a failed SetUp, when the path may still be empty; the error
// code keeps a failed removal from throwing.
void BackendTest::TearDown() {
  std::error_code ec;
  if (!store_dir_.empty()) std::filesystem::remove_all(store_dir_, ec);
}

std::optional<std::string> BackendTest::stored(platform::KeyId id) {
  auto v = store_->get_string(id);
  if (!v.ok()) return std::nullopt;
  return *v;
}

}  // namespace quorin::testing
