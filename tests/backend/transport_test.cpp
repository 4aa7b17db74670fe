// The HTTP transport against the real TLS test backend: bounded answers,
// https-only redirects, kept-alive connections per client identity, and the
// shared trust store's reload when the extra CA bundle changes.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "backend/api.hpp"
#include "backend/api_client.hpp"
#include "backend/cert_refresh.hpp"
#include "backend/http_client.hpp"
#include "backend/pairing.hpp"
#include "backend/tls_roots.hpp"
#include "backend_test_env.hpp"
#include "core/json/write.hpp"

namespace quorin::backend {
namespace {

namespace fs = std::filesystem;
using platform::KeyId;
using quorin::testing::member_text;
using quorin::testing::parse_json;
using quorin::testing::run;
using std::chrono::steady_clock;

// A cleartext listener on loopback that only records what reaches it.
class CleartextTrap {
 public:
  // Binding to port 0 lets the kernel pick a free port, which getsockname() then reads back. If a
  // step fails, port_ stays 0 and no thread starts, so a test must check port() before relying on
  // the counters.
  CleartextTrap() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the thread uses listener_ until it has been joined, so the descriptor is
  // closed last. The thread sees stop_ after at most one poll timeout of about 20 ms.
  ~CleartextTrap() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  int port() const { return port_; }
  int connections() const { return connections_; }
  std::size_t bytes() const { return bytes_; }

 private:
  void serve() {
    // Entry 0 is the listener and the later entries are accepted connections, which is why both
    // loops over connections start at 1.
    std::vector<pollfd> fds{{listener_, POLLIN, 0}};
    while (!stop_) {
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          ++connections_;
          // The new entry has revents 0, so the loop below passes over it until the next poll()
          // has reported on it.
          fds.push_back({c, POLLIN, 0});
        }
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents & (POLLIN | POLLHUP)) {
          char buf[4096];
          // poll() has reported data or a hang-up, so this read does not wait. A result of 0 at
          // end of stream adds nothing to the count.
          const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
          if (n > 0) bytes_ += static_cast<std::size_t>(n);
        }
      }
    }
    // Entry 0 is left out because the destructor closes the listener.
    for (std::size_t i = 1; i < fds.size(); ++i) ::close(fds[i].fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  // This flag and the two counters are atomic because the test thread and the serving thread use
  // them at the same time.
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<std::size_t> bytes_{0};
};

std::string json_text(std::string_view text) {
  std::string out;
  json::write_string(out, text);
  return out;
}

// Resident memory of this process, in KiB.
long resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The line looks like "VmRSS:   12345 kB". std::stol skips the leading blanks and stops at the
    // unit, giving 12345.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

class TransportTest : public quorin::testing::BackendTest {
 protected:
  void enrol() {
    auto info = run(enroll_if_needed(config_, store()));
    ASSERT_TRUE(info.ok()) << info.error().display();
  }
  // Coroutines, so that the request starts on the runtime.
  static Task<Result<HttpResponse>> get_on_runtime(std::string url) {
    // The URL parameter is taken by value, so the coroutine frame owns it even if the caller's
    // string goes away. The client also lives in the frame and therefore outlasts the awaited
    // send.
    auto client = HttpClient::plain();
    if (!client) co_return fail(client.error());
    HttpRequest request = api_request("GET", std::move(url));
    co_return co_await send(*client, std::move(request));
  }
  static Task<Result<LoginResponse>> login_on_runtime(ApiConfig config) {
    auto client = HttpClient::plain();
    if (!client) co_return fail(client.error());
    // Kept as a local because post_login() is awaited with it; the frame holds it until the answer
    // is there.
    const LoginRequest body{"user@example.com", "correct horse battery staple"};
    co_return co_await post_login(*client, config, body);
  }
  Result<HttpResponse> get(const std::string& url) { return run(get_on_runtime(url)); }
  Result<LoginResponse> login() { return run(login_on_runtime(config_)); }
  // An error of another kind gives an empty string, so a comparison with "Body" or "Connect"
  // simply fails instead of following a null pointer.
  static std::string http_kind(const AgentError& e) {
    const auto* http = e.get<AgentError::Http>();
    return http != nullptr ? http->error.kind : std::string();
  }
};

TEST_F(TransportTest, AnswersAreCappedAtOneMebibyte) {
  constexpr std::size_t kMiB = 1024 * 1024;
  struct Case {
    const char* name;
    std::string order;  // the override, without its path
    bool accepted;
    std::string text;  // expected in the error's display text
  };
  // The first case sends 16 * 65536 = 1048576 bytes and must pass, so the limit itself is allowed.
  // The second doubles the count to 32, which is 2097152 bytes, and is refused by its announced
  // length. The last case announces no length, so only counting the received bytes can stop it.
  const std::vector<Case> cases = {
      {"exactly 1 MiB",
       R"("status":200,"stream":{"chunk":65536,"count":16,"content_length":1048576})", true, ""},
      {"2 MiB with its length",
       R"("status":200,"stream":{"chunk":65536,"count":32,"content_length":2097152})", false,
       "Content-Length 2097152 exceeds the limit of 1048576 bytes"},
      // Announced, then trickling: refused on the head, not after 100 s of body.
      {"2 MiB announced, slow body",
       R"("status":200,"stream":{"chunk":1024,"count":2048,"interval_ms":50,"content_length":2097152})",
       false, "Content-Length 2097152 exceeds the limit of 1048576 bytes"},
      // 64 MiB without a length, 64 KiB every 10 ms: cut off after the first MiB.
      {"64 MiB chunked, slow",
       R"("status":200,"stream":{"chunk":65536,"count":1024,"interval_ms":10})", false,
       "response body too large: more than 1048576 bytes"},
  };
  const std::string url = backend().base_url() + "/big";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fragment in c.order has no braces and is completed here. With times 1 the case's single
    // GET uses the override up, so nothing is left over for the next case.
    backend().control_post("/override", R"({"path":"/big","times":1,)" + c.order + "}");
    const long before = resident_kib();
    std::atomic<long> peak{before};
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done) {
        // Only the sampler thread writes peak while it runs, so reading and storing in two steps
        // loses no update.
        peak = std::max(peak.load(), resident_kib());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const auto started = steady_clock::now();
    auto answer = get(url);
    const auto took = steady_clock::now() - started;
    // The thread must be stopped and joined before the first ASSERT: a failing ASSERT returns from
    // the test, and destroying a std::thread that is still joinable ends the process.
    done = true;
    sampler.join();
    if (c.accepted) {
      ASSERT_TRUE(answer.ok()) << answer.error().display();
      EXPECT_EQ(answer->body.size(), kMiB);
      continue;
    }
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().kind(), AgentError::Kind::Http);
    EXPECT_EQ(http_kind(answer.error()), "Body");
    EXPECT_NE(answer.error().display().find(c.text), std::string::npos) << answer.error().display();
    // Far less than the whole stream would take (10 s; the slow head 100 s).
    EXPECT_LT(took, std::chrono::seconds(5));
    // Both values are in KiB, so the bound is 24 MiB. That leaves room for buffers and other
    // allocations but not for the 64 MiB stream of the last case.
    EXPECT_LT(peak - before, 24 * 1024) << "resident growth (KiB) while the answer came in";
  }
}

TEST_F(TransportTest, RedirectsAreFollowedToHttpsOnly) {
  CleartextTrap trap;
  ASSERT_NE(trap.port(), 0) << "cannot listen on loopback";
  const std::string cleartext =
      "http://127.0.0.1:" + std::to_string(trap.port()) + "/api/auth/login";
  // 307 and 308 repeat the POST with its body, while clients commonly turn a 301 or 302 into a
  // GET. The refusal has to come before that difference matters, so all four are tried.
  for (int status : {307, 308, 302, 301}) {
    SCOPED_TRACE(status);
    backend().control_post("/override", R"({"path":"/api/auth/login","times":1,"status":)" +
                                            std::to_string(status) + R"(,"body":"",)" +
                                            R"("headers":{"Location":)" + json_text(cleartext) +
                                            "}}");
    auto answer = login();
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().kind(), AgentError::Kind::Http);
    EXPECT_EQ(http_kind(answer.error()), "Redirect");
    // The message has to name the refused target, which tells a deliberate refusal from a
    // connection that merely failed.
    EXPECT_NE(answer.error().display().find("redirect to a non-https URL refused: " + cleartext),
              std::string::npos)
        << answer.error().display();
  }
  // The password never left: nothing at all reached the cleartext listener.
  EXPECT_EQ(trap.connections(), 0);
  EXPECT_EQ(trap.bytes(), 0u);

  // An https target is followed, and a 307 carries the body there.
  backend().control_post("/override",
                         R"({"path":"/api/auth/login","times":1,"status":307,)"
                         R"("body":"","headers":{"Location":)" +
                             json_text(backend().base_url() + "/api/auth/login?again") + "}}");
  // Counting from here makes the earlier logins irrelevant. The redirected login then adds exactly
  // two requests: the first POST and its repeat at the new address.
  const auto before = backend().requests("/api/auth/login").size();
  auto answer = login();
  ASSERT_TRUE(answer.ok()) << answer.error().display();
  auto recorded = backend().requests("/api/auth/login");
  ASSERT_EQ(recorded.size(), before + 2);
  EXPECT_EQ(member_text(recorded.back(), "query"), "again");
  EXPECT_NE(member_text(recorded.back(), "body").find("user@example.com"), std::string::npos);
}

// The backend records the client's source port with each request, so equal ports stand for one
// kept connection and different ports for separate ones. The polls need an enrolled identity,
// hence enrol() first; the logins go through a plain client.
TEST_F(TransportTest, RequestsReuseOneConnectionPerClientIdentity) {
  enrol();
  for (int i = 0; i < 3; ++i) {
    auto polled = run(fetch_pending_session(config_, store()));
    ASSERT_TRUE(polled.ok()) << polled.error().display();
  }
  ASSERT_TRUE(login().ok());
  ASSERT_TRUE(login().ok());
  auto polls = backend().requests("/api/agent/sessions/poll");
  auto logins = backend().requests("/api/auth/login");
  ASSERT_EQ(polls.size(), 3u);
  ASSERT_EQ(logins.size(), 2u);
  // A missing or non-numeric port becomes -1. The check for a port above 0 below keeps the polls
  // from matching each other merely because both lack one.
  const auto port = [](const json::Value& r) {
    const auto* p = r.find("peer_port");
    return p != nullptr && p->is_number() ? static_cast<long>(p->as_number().as_u64()) : -1L;
  };
  ASSERT_GT(port(polls[0]), 0);
  // One TLS connection for the three polls; another (no certificate) for the logins.
  EXPECT_EQ(port(polls[1]), port(polls[0]));
  EXPECT_EQ(port(polls[2]), port(polls[0]));
  EXPECT_EQ(port(logins[1]), port(logins[0]));
  // A login must not travel over the connection that was set up with the client certificate.
  EXPECT_NE(port(logins[0]), port(polls[0]));

  // A renewed certificate: the next poll presents it, over a new connection.
  const auto old_cert = *stored(KeyId::AgentCert);
  auto validity = certificate_validity(old_cert, std::chrono::system_clock::now());
  ASSERT_TRUE(validity.ok());
  // Moves the assumed time to one day (86400 s) before expiry, so the renewal is due without
  // waiting. With 30 days left, for example, this is 29 days from now.
  const auto near_expiry =
      std::chrono::system_clock::now() + std::chrono::seconds(validity->seconds_left - 86400);
  auto client = HttpClient::mtls(store());
  ASSERT_TRUE(client.ok());
  auto renewed = run(refresh_cert_if_due(config_, store(), *client, near_expiry));
  ASSERT_TRUE(renewed.ok()) << renewed.error().display();
  // An ok result alone is not enough, because the call also succeeds when nothing was due. The
  // value says whether a renewal took place.
  ASSERT_TRUE(*renewed);
  const auto new_cert = *stored(KeyId::AgentCert);
  ASSERT_NE(new_cert, old_cert);
  ASSERT_TRUE(run(fetch_pending_session(config_, store())).ok());
  // The earlier vector is a snapshot, so the list is fetched again. The poll made after the
  // renewal is the fourth entry.
  polls = backend().requests("/api/agent/sessions/poll");
  ASSERT_EQ(polls.size(), 4u);
  EXPECT_EQ(member_text(*polls[3].find("client_cert"), "pem"), new_cert);
  // A TLS client certificate belongs to the handshake, so a connection opened with the old one
  // cannot be kept for the new identity.
  EXPECT_NE(port(polls[3]), port(polls[0]));
}

TEST_F(TransportTest, AChangedExtraCaFileIsPickedUp) {
  auto other = quorin::testing::TestBackend::start({}, false);  // a CA of its own
  ASSERT_NE(other, nullptr);
  // Copied into a string because the pointer from getenv() may become invalid once setenv()
  // changes the variable.
  const std::string original = std::getenv("QUORIN_EXTRA_CA_FILE");
  const fs::path dir = quorin::testing::make_temp_dir("quorin-extra-ca");
  const fs::path bundle = dir / "extra.pem";
  // The bundle starts with the first backend's CA only, so logins work while the second backend is
  // still untrusted.
  fs::copy_file(original, bundle);
  ::setenv("QUORIN_EXTRA_CA_FILE", bundle.c_str(), 1);
  const std::string other_url = other->base_url() + "/api/agent/update-check";

  // Parsed once: an unchanged file gives the same store.
  auto first = trust_store();
  auto again = trust_store();
  ASSERT_TRUE(first.ok() && again.ok());
  // The generation and the pointer are both compared: an equal pointer shows that the very same
  // store object is shared, not an equal copy.
  EXPECT_EQ(first->generation, again->generation);
  EXPECT_EQ(first->store.get(), again->store.get());

  EXPECT_TRUE(login().ok());
  auto untrusted = get(other_url);
  ASSERT_FALSE(untrusted.ok());
  // An unknown CA shows up as a failure to connect, not as an HTTP status.
  EXPECT_EQ(http_kind(untrusted.error()), "Connect");

  // The same file rewritten in place with the other CA.
  {
    std::ifstream in(other->ca_file());
    std::stringstream pem;
    pem << in.rdbuf();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before trust_store() looks at it again.
    std::ofstream(bundle, std::ios::trunc) << pem.str();
  }
  auto changed = trust_store();
  ASSERT_TRUE(changed.ok());
  EXPECT_NE(changed->generation, first->generation);
  auto trusted = get(other_url);
  EXPECT_TRUE(trusted.ok()) << trusted.error().display();
  // The first backend's CA is gone: its kept connection is not used either.
  auto dropped = login();
  ::setenv("QUORIN_EXTRA_CA_FILE", original.c_str(), 1);
  // The variable is restored before this check, because a failing ASSERT returns at once and later
  // tests would inherit the altered bundle.
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(http_kind(dropped.error()), "Connect");
  // With the original bundle back in place, the first backend must be trusted again in the same
  // process.
  EXPECT_TRUE(login().ok());
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace quorin::backend
