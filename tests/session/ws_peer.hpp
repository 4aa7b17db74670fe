// The scripted WebSocket peer (tools/test_signaling/ws_peer.py) as a test fixture:
// it serves ws:// and wss:// with its own test CA, which the fixture installs as
// the agent's extra CA bundle.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/build_paths.hpp"
#include "support/subprocess.hpp"

namespace quorin::session::testing {

class WsPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    using namespace std::chrono_literals;
    dir_ = std::filesystem::temp_directory_path() /
           ("quorin-ws-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    ca_ = (dir_ / "ca.pem").string();
    quorin::testing::Subprocess::Options o;
    o.argv = {quorin::testing::kPython,
              quorin::testing::source_path("tools/test_signaling/ws_peer.py"), "--ca-out", ca_};
    o.pipe_stdin = true;
    auto p = quorin::testing::Subprocess::start(o);
    ASSERT_TRUE(p);
    peer_.emplace(std::move(*p));
    auto ready = peer_->read_line(20s);
    ASSERT_TRUE(ready && ready->starts_with("READY ")) << (ready ? *ready : "no line");
    std::sscanf(ready->c_str(), "READY ws_port=%d wss_port=%d stall_port=%d", &ws_port_, &wss_port_,
                &stall_port_);
    setenv("QUORIN_EXTRA_CA_FILE", ca_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("QUORIN_EXTRA_CA_FILE");
    peer_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string ws_url(std::string_view path = "/") const {
    return "ws://127.0.0.1:" + std::to_string(ws_port_) + std::string(path);
  }
  std::string wss_url(std::string_view path = "/") const {
    return "wss://localhost:" + std::to_string(wss_port_) + std::string(path);
  }
  // Sends one command line to the peer.
  void command(std::string_view line) { peer_->write_stdin(std::string(line) + "\n"); }

  // The next report line of the peer that starts with `prefix`, each line
  // within `gap`.
  std::string expect_line(std::string_view prefix,
                          std::chrono::milliseconds gap = std::chrono::seconds(10)) {
    while (auto line = peer_->read_line(gap)) {
      if (line->starts_with(prefix)) return *line;
    }
    ADD_FAILURE() << "no line starting with " << prefix;
    return {};
  }

  static inline int counter_ = 0;
  std::filesystem::path dir_;
  std::string ca_;
  std::optional<quorin::testing::Subprocess> peer_;
  int ws_port_ = 0, wss_port_ = 0, stall_port_ = 0;
};

}  // namespace quorin::session::testing
