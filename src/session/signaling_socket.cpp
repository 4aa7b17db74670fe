#include "session/signaling_socket.hpp"

#include <openssl/ssl.h>

#include <fmt/format.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <memory>
#include <variant>

#include "backend/tls_roots.hpp"
#include "core/config.hpp"

namespace quorin::session {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using Strand = asio::strand<Executor>;
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

template <class Ws>
class BeastSocket final : public SignalingSocket {
 public:
  BeastSocket(Strand strand, std::unique_ptr<Ws> ws, std::shared_ptr<asio::ssl::context> tls)
      : strand_(std::move(strand)), tls_(std::move(tls)), ws_(std::move(ws)) {
    // read_message() is the limit: Beast's own would fail an over-long frame
    // before it is read, by itself, and over TLS then report the teardown's
    // error instead of why.
    ws_->read_message_max(0);

    // A silent peer pings at half the idle limit; a read then ends with a time-out.
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = kCloseLimit;
    limits.idle_timeout = kSignalingIdleLimit;
    limits.keep_alive_pings = true;
    ws_->set_option(limits);
  }

  Executor executor() override { return strand_; }

  Task<SignalingFrame> read() override {
    while (true) {
      buffer_.clear();
      error_code ec;
      co_await read_message(ec);
      // A close frame from the peer: Beast answers it and may then report the
      // torn-down transport instead of `closed`; the stored reason tells.
      const auto& reason = ws_->reason();
      if (ec == websocket::error::closed || (ec && reason.code != websocket::close_code::none)) {
        std::string text;
        if (reason.code != websocket::close_code::none) {
          text = fmt::format("{} {}", static_cast<unsigned>(reason.code),
                             std::string_view(reason.reason.data(), reason.reason.size()));
        }
        co_return SignalingFrame{SignalingFrame::Kind::Closed, std::move(text)};
      }
      if (ec == websocket::error::message_too_big) {
        co_await close_with(websocket::close_code::too_big);
        co_return SignalingFrame{
            SignalingFrame::Kind::Error,
            fmt::format("a message over the {}-byte limit; connection closed with 1009",
                        kMaxSignalingMessageBytes)};
      }
      if (ec == beast::error::timeout) {
        co_return SignalingFrame{SignalingFrame::Kind::Error,
                                 fmt::format("nothing received for {} s",
                                             static_cast<long long>(kSignalingIdleLimit.count()))};
      }
      if (ec) co_return SignalingFrame{SignalingFrame::Kind::Error, ec.message()};
      if (!ws_->got_text()) continue;  // binary frames carry nothing for us
      co_return SignalingFrame{SignalingFrame::Kind::Text,
                               beast::buffers_to_string(buffer_.data())};
    }
  }

  Task<Result<void, std::string>> write_text(std::string text) override {
    error_code ec;
    ws_->text(true);
    co_await ws_->async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(ec.message());
    co_return Result<void, std::string>();
  }

  Task<void> close() override { co_await close_with(websocket::close_code::normal); }

 private:
  static constexpr std::chrono::seconds kCloseLimit{2};

  // One whole message into `buffer_`, never more than the limit: one byte past
  // it is message_too_big, and nothing further is read.
  Task<void> read_message(error_code& ec) {
    do {
      const std::size_t room = kMaxSignalingMessageBytes + 1 - buffer_.size();
      co_await ws_->async_read_some(buffer_, room, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      if (buffer_.size() > kMaxSignalingMessageBytes) {
        ec = websocket::error::message_too_big;
        co_return;
      }
    } while (!ws_->is_message_done());
  }

  Task<void> close_with(websocket::close_code code) {
    using namespace asio::experimental::awaitable_operators;
    if (!ws_->is_open()) co_return;
    asio::steady_timer timer(strand_, kCloseLimit);
    auto outcome = co_await (close_frame(code) || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) {
      error_code ignored;
      beast::get_lowest_layer(*ws_).socket().close(ignored);
    }
  }

  Task<void> close_frame(websocket::close_code code) {
    error_code ec;
    co_await ws_->async_close(code, asio::redirect_error(asio::use_awaitable, ec));
  }

  Strand strand_;
  std::shared_ptr<asio::ssl::context> tls_;  // outlives the stream that uses it
  std::unique_ptr<Ws> ws_;
  beast::flat_buffer buffer_;
};

bool insecure_signaling_allowed() {
  const auto value = env_text(kAllowInsecureSignalingVariable);
  return value && *value == "1";
}

struct Target {
  bool tls = false;
  std::string host;
  std::string port;
  std::string host_header;  // host[:port] as written, without user information
  std::string resource;     // path and query
};

Result<Target, std::string> parse_target(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return fail(fmt::format("URL error: {}", parsed.error().message()));
  const boost::urls::url_view& url = *parsed;
  Target t;
  const auto scheme = url.scheme();
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme == "ws") {
    if (!insecure_signaling_allowed()) {
      return fail(fmt::format(
          "insecure signaling URL refused: scheme `ws` sends the connect token and the SDP in "
          "clear text; the signaling URL must be wss (set {}=1 to allow ws in development)",
          kAllowInsecureSignalingVariable));
    }
  } else {
    return fail(fmt::format("URL error: unsupported URL scheme `{}`", std::string(scheme)));
  }
  if (!url.has_authority() || url.host().empty())
    return fail(std::string("URL error: no host name in the URL"));
  // IPv6 literals keep their brackets in the Host header but not for resolving.
  t.host = url.host_type() == boost::urls::host_type::ipv6 ? std::string(url.host_address())
                                                           : std::string(url.host());
  t.port = url.has_port() ? std::string(url.port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(url.encoded_host_and_port());
  t.resource = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) {
    t.resource += '?';
    t.resource += std::string(url.encoded_query());
  }
  return t;
}

template <class Ws>
void strip_extra_headers(Ws& ws) {
  // The standard opening handshake only: Beast would add a User-Agent.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
}

Result<std::shared_ptr<asio::ssl::context>, std::string> make_tls_context() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  // The roots the backend clients use, parsed once for the process.
  auto roots = backend::trust_store();
  if (!roots) {
    const error_code ec(static_cast<int>(roots.error().ssl_error), asio::error::get_ssl_category());
    if (!roots.error().extra) return fail(fmt::format("TLS error: {}", ec.message()));
    return fail(fmt::format("TLS error: extra CA bundle {}: {}", roots.error().path.string(),
                            ec.message()));
  }
  SSL_CTX_set1_cert_store(ctx->native_handle(), roots->store.get());
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

Task<Result<std::shared_ptr<SignalingSocket>, std::string>> connect_unbounded(Strand strand,
                                                                              Target target) {
  tcp::resolver resolver(strand);
  error_code ec;
  const auto endpoints = co_await resolver.async_resolve(
      target.host, target.port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(fmt::format("IO error: {}", ec.message()));

  if (!target.tls) {
    auto ws = std::make_unique<PlainWs>(strand);
    co_await beast::get_lowest_layer(*ws).async_connect(
        endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(fmt::format("IO error: {}", ec.message()));
    strip_extra_headers(*ws);
    co_await ws->async_handshake(target.host_header, target.resource,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(fmt::format("WebSocket protocol error: {}", ec.message()));
    co_return std::shared_ptr<SignalingSocket>(
        std::make_shared<BeastSocket<PlainWs>>(strand, std::move(ws), nullptr));
  }

  auto ctx = make_tls_context();
  if (!ctx) co_return fail(std::move(ctx).error());
  auto ws = std::make_unique<TlsWs>(strand, **ctx);
  auto& tls = ws->next_layer();
  if (!SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str())) {
    co_return fail(std::string("TLS error: cannot set the server name"));
  }
  tls.set_verify_callback(asio::ssl::host_name_verification(target.host));
  co_await beast::get_lowest_layer(*ws).async_connect(
      endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(fmt::format("IO error: {}", ec.message()));
  co_await tls.async_handshake(asio::ssl::stream_base::client,
                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(fmt::format("TLS error: {}", ec.message()));
  strip_extra_headers(*ws);
  co_await ws->async_handshake(target.host_header, target.resource,
                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(fmt::format("WebSocket protocol error: {}", ec.message()));
  co_return std::shared_ptr<SignalingSocket>(
      std::make_shared<BeastSocket<TlsWs>>(strand, std::move(ws), std::move(*ctx)));
}

// Runs `task` on `strand` and awaits it here; a cancellation of this await is
// passed on to the task on its strand. co_spawn(strand, task, use_awaitable)
// does the same, but Boost 1.81 hands the strand a pointer into this side's
// cancellation slot, which is gone when the task ends while the hand-over is
// still queued (a crash when a time-out and the connection end together).
// Here both sides own the signal.
template <class T>
Task<T> run_on_strand(Strand strand, Task<T> task) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_slot outer = (co_await asio::this_coro::cancellation_state).slot();
  if (outer.is_connected()) {
    outer.assign([signal, strand](asio::cancellation_type type) {
      asio::post(strand, [signal, type] { signal->emit(type); });
    });
  }
  T result = co_await asio::co_spawn(
      strand, std::move(task), asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
  if (outer.is_connected()) outer.clear();
  co_return result;
}

}  // namespace

Task<Result<std::shared_ptr<SignalingSocket>, std::string>> connect_signaling(
    std::string url, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto target = parse_target(url);
  if (!target) co_return fail(std::move(target).error());
  Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  asio::steady_timer timer(strand, limit);
  // Whichever finishes first wins; the other is cancelled (a half-open socket
  // is closed with the cancelled operation's frame).
  auto outcome = co_await (run_on_strand(strand, connect_unbounded(strand, std::move(*target))) ||
                           timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) {
    co_return fail(fmt::format("connection timed out after {} s",
                               std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  }
  co_return std::get<0>(std::move(outcome));
}

}  // namespace quorin::session
