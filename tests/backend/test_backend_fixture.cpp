/*
 * Runs a Python server as a child process and controls it over plain HTTP on loopback. The server
 * prints one READY line, from which start() takes the HTTPS port, the control port and the control
 * token, so nothing else on the object is usable before start() has returned it. The control
 * methods build a path or a JSON text and pass it to plain_http() with that token. The destructor
 * stops the process and then deletes its work folder, while environment variables set by start()
 * belong to the whole test process.
 */
#include "test_backend_fixture.hpp"

#include <curl/curl.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <sstream>

#include "core/json/parser.hpp"
#include "core/json/write.hpp"
#include "support/build_paths.hpp"

namespace quorin::testing {
namespace {

// libcurl may call this several times for one body, so each piece is appended. Returning a number
// other than size * n would make libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Blocks until the exchange ends. A null post_body gives a GET, otherwise a POST. The HTTP status
// is not looked at, so an error answer's body is returned like any other; a transport failure is
// printed and leaves whatever had arrived, possibly nothing.
std::string plain_http(const std::string& url, const std::string& token,
                       const std::string* post_body) {
  CURL* c = curl_easy_init();
  std::string out;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // The star turns proxies off for every host, so a proxy variable in the environment cannot
  // divert these loopback calls.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 600L);
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
  if (post_body != nullptr) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    // Setting this option turns the request into a POST. libcurl keeps the pointer without copying
    // the text, so the string must outlive curl_easy_perform().
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_body->c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  const CURLcode code = curl_easy_perform(c);
  // The handle only refers to this list, so it can be freed no earlier than after the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  if (code != CURLE_OK) std::fprintf(stderr, "control request %s failed\n", url.c_str());
  return out;
}

std::string quoted(std::string_view text) {
  std::string out;
  json::write_string(out, text);
  return out;
}

}  // namespace

std::filesystem::path make_temp_dir(std::string_view prefix) {
  // mkdtemp() overwrites the six X characters in place, so it needs a writable string. On failure
  // the caller gets an empty path.
  std::string tmpl = "/tmp/" + std::string(prefix) + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

void set_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

std::unique_ptr<TestBackend> TestBackend::start(const std::vector<std::string>& extra_args,
                                                bool point_environment) {
  // The constructor is private, so std::make_unique cannot be used. From here on the destructor
  // cleans up on each early return.
  std::unique_ptr<TestBackend> b(new TestBackend());
  b->work_dir_ = make_temp_dir("quorin-backend-test");
  b->ca_file_ = b->work_dir_ / "test-ca.pem";
  Subprocess::Options options;
  options.argv = {kPython, quorin::testing::source_path("tools/test_backend/server.py"), "--ca-out",
                  b->ca_file_.string()};
  options.argv.insert(options.argv.end(), extra_args.begin(), extra_args.end());
  options.capture_stdout = true;
  if (auto started = Subprocess::start(options)) b->process_.emplace(std::move(*started));
  if (!b->process_) {
    std::fprintf(stderr, "cannot start the test backend\n");
    return nullptr;
  }
  const auto line = b->process_->read_line(std::chrono::seconds(30));
  // rfind with position 0 matches only at the start, which makes it a prefix test.
  if (!line || line->rfind("READY ", 0) != 0) {
    std::fprintf(stderr, "test backend did not get ready: %s\n", line ? line->c_str() : "(eof)");
    return nullptr;
  }
  // Skips the six characters of "READY ". The rest is space-separated key=value tokens in any
  // order, and unknown keys are ignored: "https_port=8443" gives 8443 after its 11-character key
  // is cut off.
  std::istringstream in(line->substr(6));
  std::string token;
  while (in >> token) {
    if (token.rfind("https_port=", 0) == 0) b->https_port_ = std::stoi(token.substr(11));
    if (token.rfind("control_port=", 0) == 0) b->control_port_ = std::stoi(token.substr(13));
    if (token.rfind("control_token=", 0) == 0) b->control_token_ = token.substr(14);
  }
  // Stopping here lets a second backend run beside the first without taking over its environment.
  if (!point_environment) return b;
  set_env("QUORIN_API_BASE_URL", b->base_url());
  set_env("QUORIN_EXTRA_CA_FILE", b->ca_file_.string());
  set_env("LOCALAPPDATA", (b->work_dir_ / "localappdata").string());
  std::filesystem::create_directories(b->work_dir_ / "tmp");
  set_env("TMPDIR", (b->work_dir_ / "tmp").string());
  set_env("XDG_CACHE_HOME", (b->work_dir_ / "cache").string());
  return b;
}

TestBackend::~TestBackend() {
  if (process_) process_->terminate();
  std::error_code ec;
  // The error_code overload reports failure without throwing, which matters in a destructor.
  if (!work_dir_.empty()) std::filesystem::remove_all(work_dir_, ec);
}

std::string TestBackend::base_url() const {
  return "https://127.0.0.1:" + std::to_string(https_port_);
}

std::string TestBackend::control_post(std::string_view path, std::string_view json_body) {
  const std::string body(json_body);
  return plain_http("http://127.0.0.1:" + std::to_string(control_port_) + std::string(path),
                    control_token_, &body);
}

std::string TestBackend::control_get(std::string_view path) {
  return plain_http("http://127.0.0.1:" + std::to_string(control_port_) + std::string(path),
                    control_token_, nullptr);
}

void TestBackend::reset() { control_post("/reset", "{}"); }

void TestBackend::override_answer(std::string_view path, int status, std::string_view body,
                                  int times, int delay_ms, std::string_view method) {
  // For path "/a", status 503, an empty body and times 2 this builds
  // {"path":"/a","status":503,"body":"","delay_ms":0,"times":2}. A times of 0 or an empty method
  // is left out of the order.
  std::string order = "{\"path\":" + quoted(path) + ",\"status\":" + std::to_string(status) +
                      ",\"body\":" + quoted(body) + ",\"delay_ms\":" + std::to_string(delay_ms);
  if (times > 0) order += ",\"times\":" + std::to_string(times);
  if (!method.empty()) order += ",\"method\":" + quoted(method);
  order += "}";
  control_post("/override", order);
}

void TestBackend::configure(std::string_view json_object) { control_post("/config", json_object); }

std::vector<json::Value> TestBackend::requests(std::string_view path) {
  std::string query = "/requests";
  if (!path.empty()) {
    // Slashes are escaped too, so "/a/b" becomes "%2Fa%2Fb". The length is never 0 here; libcurl
    // would take 0 to mean that it should measure the text itself.
    char* escaped = curl_easy_escape(nullptr, path.data(), static_cast<int>(path.size()));
    query += "?path=";
    query += escaped;
    curl_free(escaped);
  }
  auto parsed = json::parse(control_get(query));
  std::vector<json::Value> out;
  // An answer that is not JSON gives an empty vector, and so does one without a "requests" array.
  if (!parsed) return out;
  if (const auto* list = parsed->find("requests"); list != nullptr && list->is_array()) {
    out = list->as_array();
  }
  return out;
}

}  // namespace quorin::testing
