// Starts the Python test backend (tools/test_backend/server.py) and talks to its
// control interface. One backend serves a whole test suite; reset() between tests.
// The environment of the test process is pointed at it: QUORIN_API_BASE_URL,
// QUORIN_EXTRA_CA_FILE, and LOCALAPPDATA / TMPDIR / XDG_CACHE_HOME under a fresh
// temporary folder.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "support/subprocess.hpp"

namespace quorin::testing {

class TestBackend {
 public:
  // nullptr (with a reason on stderr) when the backend does not start.
  // `extra_args` go to server.py (e.g. "--server-ips=").
  static std::unique_ptr<TestBackend> start(const std::vector<std::string>& extra_args = {},
                                            bool point_environment = true);
  ~TestBackend();

  std::string base_url() const;  // https://127.0.0.1:{port}
  int https_port() const { return https_port_; }
  const std::filesystem::path& ca_file() const { return ca_file_; }
  const std::filesystem::path& work_dir() const { return work_dir_; }

  // Control interface: POST a JSON text / GET; the answer's body.
  std::string control_post(std::string_view path, std::string_view json_body);
  std::string control_get(std::string_view path);

  void reset();
  // The next answers to `path` (`times` of them; 0 = until reset) are this status and body.
  void override_answer(std::string_view path, int status, std::string_view body, int times = 0,
                       int delay_ms = 0, std::string_view method = "");
  void configure(std::string_view json_object);
  // The requests recorded for `path` (all paths when empty), as JSON objects with
  // method, path, query, headers, body, client_cert.
  std::vector<json::Value> requests(std::string_view path = "");

 private:
  TestBackend() = default;
  std::optional<Subprocess> process_;
  int https_port_ = 0;
  int control_port_ = 0;
  std::string control_token_;  // printed by the backend at start; every control call carries it
  std::filesystem::path work_dir_;
  std::filesystem::path ca_file_;
};

// A fresh, empty folder under the test backend's work folder (or /tmp).
std::filesystem::path make_temp_dir(std::string_view prefix);

// Sets or clears an environment variable for the rest of the test.
void set_env(const char* name, const std::optional<std::string>& value);

}  // namespace quorin::testing
