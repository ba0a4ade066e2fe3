// The one file of the feed client that talks to the QUIC library and to GnuTLS. The library does
// no I/O of its own: datagrams come in through ngtcp2_conn_read_pkt, packets go out through the
// write loop in flush(), and one timer follows ngtcp2_conn_get_expiry.

#include "quic_consumer/transport.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.hpp"
#include "quic_consumer/quic_handles.hpp"
#include "util/text.hpp"

namespace quistral::quic_consumer::detail {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

constexpr std::uint8_t kNoApplicationProtocolAlert = 120;

bool is_server_uni(std::int64_t stream_id) {
  return (stream_id & 0x3) == 0x3;
}

// Hands the library's allocations for one connection to the memory the caller gave.
ngtcp2_mem forward_to(TransportMemory& memory) {
  ngtcp2_mem mem{};
  mem.user_data = &memory;
  mem.malloc = [](std::size_t size, void* user) noexcept -> void* {
    return static_cast<TransportMemory*>(user)->allocate(size);
  };
  mem.calloc = [](std::size_t n, std::size_t size, void* user) noexcept -> void* {
    return static_cast<TransportMemory*>(user)->allocate_zeroed(n, size);
  };
  mem.free = [](void* ptr, void* user) noexcept {
    static_cast<TransportMemory*>(user)->release(ptr);
  };
  mem.realloc = [](void* ptr, std::size_t size, void* user) noexcept -> void* {
    return static_cast<TransportMemory*>(user)->reallocate(ptr, size);
  };
  return mem;
}

std::string peer_close_text(const ngtcp2_ccerr& ccerr) {
  std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
  std::string text;
  switch (ccerr.type) {
    case NGTCP2_CCERR_TYPE_APPLICATION:
      text = fmt::format("closed by peer: {}", ccerr.error_code);
      break;
    case NGTCP2_CCERR_TYPE_IDLE_CLOSE:
      return "timed out";
    default:
      text = fmt::format("aborted by peer: transport error {:#x}", ccerr.error_code);
  }
  if (!reason.empty()) text += ": " + reason;
  return text;
}

// Bytes received on one stream and not yet taken by a reader.
struct Incoming {
  std::vector<std::uint8_t> data;
  std::size_t head = 0;
  bool fin = false;
  bool closed = false;    // the library has let go of the stream
  bool released = false;  // the reader is done; what still arrives is dropped
  std::optional<std::uint64_t> reset_code;
  std::uint64_t received = 0;  // stream offset reached so far
  std::uint64_t consumed = 0;  // bytes whose flow-control credit went back to the server

  std::size_t available() const { return data.size() - head; }
  void compact() {
    if (head == data.size()) {
      data.clear();
      head = 0;
    } else if (head > (64u << 10) && head * 2 > data.size()) {
      data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(head));
      head = 0;
    }
  }
};

}  // namespace

Notifier::Notifier(const asio::any_io_executor& executor) : timer_(executor) {}

void Notifier::notify() {
  pending_ = true;
  timer_.cancel();
}

asio::awaitable<void> Notifier::wait(Clock::time_point deadline) {
  if (pending_) {
    // Still suspends, so the receive loop gets its turn even when the waiter is woken at once.
    pending_ = false;
    co_await asio::post(timer_.get_executor(), asio::use_awaitable);
    co_return;
  }
  timer_.expires_at(deadline);
  co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  pending_ = false;
}

struct Connection::Impl : std::enable_shared_from_this<Connection::Impl> {
  Impl(asio::any_io_executor ex, TransportSettings s, std::shared_ptr<Notifier> n,
       udp::endpoint server)
      : executor(ex),
        socket(ex),
        timer(ex),
        notifier(std::move(n)),
        settings(std::move(s)),
        remote(server),
        txbuf(kMaxDatagram) {}

  asio::any_io_executor executor;
  udp::socket socket;
  asio::steady_timer timer;
  Clock::time_point armed = Clock::time_point::max();
  std::shared_ptr<Notifier> notifier;
  TransportSettings settings;
  udp::endpoint remote;
  udp::endpoint local;
  ngtcp2_path_storage path{};
  ngtcp2_crypto_conn_ref conn_ref{};
  std::vector<std::uint8_t> txbuf;
  // The library's allocator, when the settings name memory of their own (outlives `conn`).
  ngtcp2_mem memory{};
  // Every wait for the network ends once this fires, so a stop is never stuck behind a silent
  // server.
  std::stop_token stop;
  // Stream slots the server has earned back but not yet been told about.
  std::uint64_t slots_owed = 0;

  // Declared in this order so the connection goes before the session, and the session before
  // its credentials.
  CredentialsPtr credentials;
  SessionPtr session;
  ConnPtr conn;

  bool handshake_done = false;
  bool shut_down = false;   // our side let go: loops end
  bool close_sent = false;  // a CONNECTION_CLOSE went out, or must not go out any more
  std::optional<std::string> error;

  // Server-opened one-way streams are taken in stream order; index = stream id / 4.
  std::map<std::int64_t, Incoming> uni;
  std::int64_t next_uni_index = 0;
  std::int64_t highest_uni_index = -1;

  // The control stream: what the server sent on it, and what we send, kept until acknowledged.
  std::int64_t control_id = -1;
  Incoming control_in;
  std::deque<std::string> tx_chunks;
  std::uint64_t tx_base = 0;  // stream offset of tx_chunks.front()
  std::uint64_t tx_sent = 0;  // handed to the library
  std::uint64_t tx_end = 0;   // written by the caller
  std::optional<std::string> tx_error;

  Expected<void> open_socket();
  Expected<void> make_connection();
  void start_loops();
  void on_datagram(const std::uint8_t* data, std::size_t size);
  void on_expiry();
  void flush();
  // Sends what the batch just handled produced (acknowledgements, credit, a pong) in as few
  // packets as possible, then sleeps until the next batch of datagrams, expiry or stop.
  asio::awaitable<void> idle();
  void rearm();
  void send_packet(const std::uint8_t* data, std::size_t size);
  void fail(std::string text);
  void close_with(const ngtcp2_ccerr& ccerr);
  void close_after_library_error(int liberr);
  std::string tls_failure_text();
  void shutdown();

  Incoming* find_stream(std::int64_t id);
  void note_uni(std::int64_t id);
  void credit(std::int64_t id, std::uint64_t bytes);
  void give_slot();

  // Called from the library's callbacks.
  void on_stream_data(std::uint32_t flags, std::int64_t id, std::uint64_t offset,
                      const std::uint8_t* data, std::size_t size);
  void on_stream_reset(std::int64_t id, std::uint64_t app_error_code);
  void on_stream_closed(std::int64_t id);
  void on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t size);

  static asio::awaitable<void> receive_loop(std::shared_ptr<Impl> self);
  static asio::awaitable<void> timer_loop(std::shared_ptr<Impl> self);
};

namespace {

using Impl = Connection::Impl;

Impl* impl_of(void* user_data) {
  return static_cast<Impl*>(user_data);
}

// The library's callbacks: small forwarders that never let an exception through.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) noexcept {
  return impl_of(ref->user_data)->conn.get();
}

int on_handshake_completed(ngtcp2_conn*, void* user_data) noexcept {
  impl_of(user_data)->handshake_done = true;
  return 0;
}

int on_stream_open(ngtcp2_conn*, std::int64_t stream_id, void* user_data) noexcept {
  try {
    if (is_server_uni(stream_id)) impl_of(user_data)->note_uni(stream_id);
    return 0;
  } catch (...) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
}

int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id,
                        std::uint64_t offset, const std::uint8_t* data, std::size_t size,
                        void* user_data, void*) noexcept {
  try {
    impl_of(user_data)->on_stream_data(flags, stream_id, offset, data, size);
    return 0;
  } catch (...) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
}

int on_stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t code,
                    void* user_data, void*) noexcept {
  try {
    impl_of(user_data)->on_stream_reset(stream_id, code);
    return 0;
  } catch (...) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
}

int on_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t stream_id, std::uint64_t,
                    void* user_data, void*) noexcept {
  try {
    impl_of(user_data)->on_stream_closed(stream_id);
    return 0;
  } catch (...) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
}

int on_acked_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                         std::uint64_t size, void* user_data, void*) noexcept {
  try {
    impl_of(user_data)->on_acked(stream_id, offset, size);
    return 0;
  } catch (...) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
}

ngtcp2_callbacks client_callbacks() {
  ngtcp2_callbacks cb{};
  use_shared_callbacks(cb);
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.handshake_completed = on_handshake_completed;
  cb.stream_open = on_stream_open;
  cb.recv_stream_data = on_recv_stream_data;
  cb.stream_reset = on_stream_reset;
  cb.stream_close = on_stream_close;
  cb.acked_stream_data_offset = on_acked_stream_data;
  return cb;
}

std::string gnutls_text(int code) {
  return gnutls_strerror(code);
}

}  // namespace

Expected<void> Impl::open_socket() {
  boost::system::error_code ec;
  const auto wildcard = remote.address().is_v6() ? udp::endpoint(asio::ip::address_v6::any(), 0)
                                                 : udp::endpoint(asio::ip::address_v4::any(), 0);
  socket.open(wildcard.protocol(), ec);
  if (!ec) socket.bind(wildcard, ec);
  if (!ec) socket.connect(remote, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (!ec) local = socket.local_endpoint(ec);
  if (ec) return Error{ec.message()};
  ngtcp2_path_storage_init(&path, reinterpret_cast<const ngtcp2_sockaddr*>(local.data()),
                           static_cast<ngtcp2_socklen>(local.size()),
                           reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()),
                           static_cast<ngtcp2_socklen>(remote.size()), nullptr);
  return {};
}

Expected<void> Impl::make_connection() {
  gnutls_certificate_credentials_t raw_cred = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&raw_cred); rv != 0) {
    return Error{gnutls_text(rv)};
  }
  credentials.reset(raw_cred);
  const int loaded = settings.ca_file
                         ? gnutls_certificate_set_x509_trust_file(
                               raw_cred, settings.ca_file->c_str(), GNUTLS_X509_FMT_PEM)
                         : gnutls_certificate_set_x509_system_trust(raw_cred);
  if (loaded < 0) return Error{fmt::format("cannot load trust store: {}", gnutls_text(loaded))};

  gnutls_session_t raw_session = nullptr;
  if (int rv = gnutls_init(&raw_session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA); rv != 0) {
    return Error{gnutls_text(rv)};
  }
  session.reset(raw_session);
  if (int rv = gnutls_priority_set_direct(raw_session, kTls13Priority, nullptr); rv != 0) {
    return Error{gnutls_text(rv)};
  }
  if (ngtcp2_crypto_gnutls_configure_client_session(raw_session) != 0) {
    return Error{"cannot configure the TLS session for QUIC"};
  }
  conn_ref.get_conn = get_conn;
  conn_ref.user_data = this;
  gnutls_session_set_ptr(raw_session, &conn_ref);
  if (int rv = gnutls_credentials_set(raw_session, GNUTLS_CRD_CERTIFICATE, raw_cred); rv != 0) {
    return Error{gnutls_text(rv)};
  }
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(settings.alpn.data()),
                      static_cast<unsigned int>(settings.alpn.size())};
  if (int rv = gnutls_alpn_set_protocols(raw_session, &alpn, 1, 0); rv != 0) {
    return Error{gnutls_text(rv)};
  }
  // Server name indication carries DNS names only; an address literal is checked against the
  // certificate's IP entries.
  boost::system::error_code literal_ec;
  (void)asio::ip::make_address(settings.server_name, literal_ec);
  if (literal_ec) {
    if (int rv = gnutls_server_name_set(raw_session, GNUTLS_NAME_DNS, settings.server_name.data(),
                                        settings.server_name.size());
        rv != 0) {
      return Error{gnutls_text(rv)};
    }
  }
  gnutls_session_set_verify_cert(raw_session, settings.server_name.c_str(), 0);

  ngtcp2_cid dcid{};
  ngtcp2_cid scid{};
  dcid.datalen = 18;
  scid.datalen = 17;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen) != 0 ||
      gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen) != 0) {
    return Error{"cannot make connection IDs"};
  }

  ngtcp2_settings ns;
  ngtcp2_settings_default(&ns);
  ns.initial_ts = now_ts();

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = 0;
  params.initial_max_streams_uni = settings.max_uni_streams;
  params.initial_max_stream_data_bidi_local = settings.control_window;
  params.initial_max_stream_data_bidi_remote = 0;
  params.initial_max_stream_data_uni = settings.stream_window;
  // Every stream may fill its whole window while the one being read waits for bytes, so the
  // connection window holds all of them: queued streams can never starve the current one.
  params.initial_max_data =
      settings.connection_window != 0
          ? settings.connection_window
          : settings.max_uni_streams * settings.stream_window + settings.control_window;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(settings.idle_timeout).count());

  const ngtcp2_callbacks callbacks = client_callbacks();
  if (settings.memory) memory = forward_to(*settings.memory);
  ngtcp2_conn* raw_conn = nullptr;
  if (int rv = ngtcp2_conn_client_new(&raw_conn, &dcid, &scid, &path.path, NGTCP2_PROTO_VER_V1,
                                      &callbacks, &ns, &params, settings.memory ? &memory : nullptr,
                                      this);
      rv != 0) {
    return Error{ngtcp2_strerror(rv)};
  }
  conn.reset(raw_conn);
  ngtcp2_conn_set_tls_native_handle(raw_conn, raw_session);
  return {};
}

void Impl::start_loops() {
  auto on_done = [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::error(log::kQuicConsumer, "QUIC alert: transport loop failed: {}",
                 escape_control(ex.what()));
    } catch (...) {
      log::error(log::kQuicConsumer, "QUIC alert: transport loop failed");
    }
  };
  asio::co_spawn(executor, receive_loop(shared_from_this()), on_done);
  asio::co_spawn(executor, timer_loop(shared_from_this()), on_done);
}

asio::awaitable<void> Impl::receive_loop(std::shared_ptr<Impl> self) {
  std::vector<std::uint8_t> buffer(kMaxDatagram);
  while (!self->shut_down && !self->error) {
    auto [ec, size] = co_await self->socket.async_receive(asio::buffer(buffer),
                                                          asio::as_tuple(asio::use_awaitable));
    if (self->shut_down) break;
    if (ec) {
      self->fail(ec.message());
      break;
    }
    self->on_datagram(buffer.data(), size);
    // Take whatever else is queued before answering, so one flush acknowledges a whole burst.
    // The socket does not block: an empty queue ends the burst without a call to ask first.
    for (int burst = 0; burst < 64 && !self->error; ++burst) {
      boost::system::error_code more_ec;
      const auto more = self->socket.receive(asio::buffer(buffer), 0, more_ec);
      if (more_ec) break;
      self->on_datagram(buffer.data(), more);
    }
    // No flush here: the woken reader flushes once it has taken the whole burst, so one packet
    // carries the acknowledgement and the credit its reads gave back.
    self->notifier->notify();
  }
}

asio::awaitable<void> Impl::timer_loop(std::shared_ptr<Impl> self) {
  while (!self->shut_down && !self->error) {
    auto [ec] = co_await self->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (self->shut_down || self->error) break;
    if (ec == asio::error::operation_aborted) continue;  // re-armed
    self->armed = Clock::time_point::min();
    self->on_expiry();
    self->notifier->notify();
  }
}

void Impl::on_datagram(const std::uint8_t* data, std::size_t size) {
  if (error || !conn) return;
  const int rv = ngtcp2_conn_read_pkt(conn.get(), &path.path, nullptr, data, size, now_ts());
  if (rv != 0) close_after_library_error(rv);
}

void Impl::on_expiry() {
  if (error || !conn) return;
  const int rv = ngtcp2_conn_handle_expiry(conn.get(), now_ts());
  if (rv != 0) {
    close_after_library_error(rv);
    return;
  }
  flush();
}

void Impl::close_after_library_error(int liberr) {
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  switch (liberr) {
    case NGTCP2_ERR_DRAINING:
      close_sent = true;
      fail(peer_close_text(*ngtcp2_conn_get_ccerr(conn.get())));
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      close_sent = true;
      fail("timed out");
      return;
    case NGTCP2_ERR_CRYPTO: {
      const std::string text = tls_failure_text();
      ngtcp2_ccerr_set_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn.get()), nullptr, 0);
      close_with(ccerr);
      fail(text);
      return;
    }
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_CLOSING:
      close_sent = true;
      fail(fmt::format("connection lost: {}", ngtcp2_strerror(liberr)));
      return;
    default:
      ngtcp2_ccerr_set_liberr(&ccerr, liberr, nullptr, 0);
      close_with(ccerr);
      fail(fmt::format("connection lost: {}", ngtcp2_strerror(liberr)));
  }
}

std::string Impl::tls_failure_text() {
  const unsigned status = gnutls_session_get_verify_cert_status(session.get());
  if (status != 0) {
    gnutls_datum_t out{};
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
      std::string detail(reinterpret_cast<const char*>(out.data), out.size);
      gnutls_free(out.data);
      while (!detail.empty() && (detail.back() == ' ' || detail.back() == '\0')) detail.pop_back();
      return fmt::format("TLS handshake failed: invalid peer certificate: {}", detail);
    }
    return "TLS handshake failed: invalid peer certificate";
  }
  const auto alert = ngtcp2_conn_get_tls_alert(conn.get());
  if (alert != 0) {
    return fmt::format("TLS handshake failed: {}",
                       gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert)));
  }
  return "TLS handshake failed";
}

void Impl::fail(std::string text) {
  if (!error) error = std::move(text);
  timer.cancel();
  notifier->notify();
}

void Impl::close_with(const ngtcp2_ccerr& ccerr) {
  if (close_sent || !conn) return;
  close_sent = true;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto n = ngtcp2_conn_write_connection_close(conn.get(), &ps.path, &pi, txbuf.data(),
                                                    txbuf.size(), &ccerr, now_ts());
  if (n > 0) send_packet(txbuf.data(), static_cast<std::size_t>(n));
}

void Impl::send_packet(const std::uint8_t* data, std::size_t size) {
  boost::system::error_code ec;
  // A datagram that cannot go out counts as lost; the transport's recovery sends it again.
  socket.send(asio::buffer(data, size), 0, ec);
}

void Impl::rearm() {
  if (!conn || error || shut_down) return;
  const auto when = to_time_point(ngtcp2_conn_get_expiry(conn.get()));
  if (when != armed) {
    armed = when;
    timer.expires_at(when);
  }
}

void Impl::flush() {
  if (!conn || error || shut_down || close_sent) return;
  const ngtcp2_tstamp ts = now_ts();
  const std::size_t max_size = ngtcp2_conn_get_max_tx_udp_payload_size(conn.get());
  const std::size_t max_packets =
      std::max<std::size_t>(1, ngtcp2_conn_get_send_quantum(conn.get()) / max_size);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  bool stream_blocked = false;
  for (std::size_t packets = 0; packets < max_packets;) {
    std::array<ngtcp2_vec, 16> vec{};
    std::size_t count = 0;
    std::int64_t stream_id = -1;
    if (!stream_blocked && !tx_error && control_id >= 0 && tx_sent < tx_end) {
      stream_id = control_id;
      std::uint64_t chunk_start = tx_base;
      for (auto& chunk : tx_chunks) {
        const std::uint64_t chunk_end = chunk_start + chunk.size();
        if (chunk_end > tx_sent) {
          const auto skip =
              static_cast<std::size_t>(tx_sent > chunk_start ? tx_sent - chunk_start : 0);
          vec[count].base = reinterpret_cast<std::uint8_t*>(chunk.data()) + skip;
          vec[count].len = chunk.size() - skip;
          if (++count == vec.size()) break;
        }
        chunk_start = chunk_end;
      }
    }
    ngtcp2_ssize accepted = -1;
    const auto n =
        ngtcp2_conn_writev_stream(conn.get(), &ps.path, &pi, txbuf.data(), max_size, &accepted,
                                  NGTCP2_WRITE_STREAM_FLAG_NONE, stream_id, vec.data(), count, ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        stream_blocked = true;
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        tx_error = "stream stopped by peer";
        continue;
      }
      close_after_library_error(static_cast<int>(n));
      return;
    }
    if (accepted > 0) tx_sent += static_cast<std::uint64_t>(accepted);
    if (n == 0) break;
    send_packet(txbuf.data(), static_cast<std::size_t>(n));
    ++packets;
  }
  ngtcp2_conn_update_pkt_tx_time(conn.get(), ts);
  rearm();
}

asio::awaitable<void> Impl::idle() {
  flush();
  co_await notifier->wait();
}

void Impl::shutdown() {
  if (shut_down) return;
  if (conn && !close_sent && !error) {
    // Letting go of a live connection closes it with the neutral application code.
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    ngtcp2_ccerr_set_application_error(&ccerr, 0, nullptr, 0);
    close_with(ccerr);
  }
  shut_down = true;
  boost::system::error_code ignored;
  socket.close(ignored);
  timer.cancel();
}

Incoming* Impl::find_stream(std::int64_t id) {
  if (id == control_id) return &control_in;
  const auto it = uni.find(id);
  return it == uni.end() || it->second.released ? nullptr : &it->second;
}

void Impl::note_uni(std::int64_t id) {
  const std::int64_t index = id >> 2;
  if (index < next_uni_index) return;
  highest_uni_index = std::max(highest_uni_index, index);
  uni.try_emplace(id);
}

void Impl::credit(std::int64_t id, std::uint64_t bytes) {
  if (bytes == 0) return;
  ngtcp2_conn_extend_max_stream_offset(conn.get(), id, bytes);
  ngtcp2_conn_extend_max_offset(conn.get(), bytes);
}

void Impl::give_slot() {
  // Every stream limit update goes out in a packet of its own when alerts come one at a time, so
  // the slots go back a quarter of the limit at once: the server always keeps at least three
  // quarters of its streams, and a paced feed costs about half the packets.
  const std::uint64_t batch = std::max<std::uint64_t>(1, settings.max_uni_streams / 4);
  if (++slots_owed < batch) return;
  ngtcp2_conn_extend_max_streams_uni(conn.get(), static_cast<std::size_t>(slots_owed));
  slots_owed = 0;
}

void Impl::on_stream_data(std::uint32_t flags, std::int64_t id, std::uint64_t offset,
                          const std::uint8_t* data, std::size_t size) {
  Incoming* stream = nullptr;
  if (id == control_id) {
    stream = &control_in;
  } else if (is_server_uni(id)) {
    const auto it = uni.find(id);
    if (it != uni.end() && it->second.released) {
      // The reader is done with it: the bytes are dropped and their credit goes straight back, so
      // the stream runs to its end and the library can close it.
      credit(id, size);
      return;
    }
    if (it == uni.end() && (id >> 2) < next_uni_index) {
      ngtcp2_conn_extend_max_offset(conn.get(), size);
      return;
    }
    note_uni(id);
    stream = &uni[id];
  } else {
    return;
  }
  stream->data.insert(stream->data.end(), data, data + size);
  stream->received = offset + size;
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) stream->fin = true;
}

void Impl::on_stream_reset(std::int64_t id, std::uint64_t app_error_code) {
  if (is_server_uni(id)) note_uni(id);
  if (Incoming* stream = find_stream(id)) stream->reset_code = app_error_code;
}

void Impl::on_stream_closed(std::int64_t id) {
  if (!is_server_uni(id)) return;
  // The library does not give a remote stream's slot back by itself. It goes back once both
  // sides are done: the library has closed the stream and the reader has released it, so the
  // server never has more unread streams in flight than the limit allows.
  const auto it = uni.find(id);
  if (it == uni.end()) return;
  if (it->second.released) {
    give_slot();
    uni.erase(it);
  } else {
    it->second.closed = true;
  }
}

void Impl::on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t size) {
  if (id != control_id) return;
  const std::uint64_t acked = offset + size;
  while (!tx_chunks.empty() && tx_base + tx_chunks.front().size() <= acked) {
    tx_base += tx_chunks.front().size();
    tx_chunks.pop_front();
  }
}

namespace {

class ReaderImpl final : public StreamReader {
 public:
  ReaderImpl(std::shared_ptr<Impl> impl, std::int64_t id) : impl_(std::move(impl)), id_(id) {}

  asio::awaitable<Expected<std::string>> read_exact(std::size_t n) override {
    std::string out;
    out.reserve(n);
    for (;;) {
      Incoming* stream = impl_->find_stream(id_);
      if (stream == nullptr) co_return Error{"stream released"};
      const std::size_t take = std::min(stream->available(), n - out.size());
      if (take > 0) {
        const auto* begin = stream->data.data() + stream->head;
        out.append(reinterpret_cast<const char*>(begin), take);
        stream->head += take;
        stream->consumed += take;
        stream->compact();
        impl_->credit(id_, take);
      }
      if (out.size() == n) co_return out;
      if (stream->reset_code) {
        co_return Error{fmt::format("stream reset by peer: error {}", *stream->reset_code)};
      }
      if (stream->fin && stream->available() == 0) co_return Error{"stream finished early"};
      if (impl_->error) co_return Error{*impl_->error};
      if (impl_->stop.stop_requested()) co_return Error{"stopped"};
      co_await impl_->idle();
    }
  }

 private:
  std::shared_ptr<Impl> impl_;
  std::int64_t id_;
};

}  // namespace

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
  impl_->shutdown();
}

asio::awaitable<Expected<std::variant<std::unique_ptr<Connection>, Stopped>>> Connection::connect(
    udp::endpoint server, TransportSettings settings, std::shared_ptr<Notifier> notifier,
    std::stop_token stop) {
  auto executor = co_await asio::this_coro::executor;
  auto impl = std::make_shared<Impl>(executor, std::move(settings), std::move(notifier), server);
  impl->stop = stop;
  if (auto opened = impl->open_socket(); !opened) co_return opened.error();
  if (auto made = impl->make_connection(); !made) co_return made.error();
  std::unique_ptr<Connection> connection(new Connection(impl));
  impl->start_loops();
  impl->flush();
  for (;;) {
    if (stop.stop_requested()) co_return Stopped{};
    if (impl->error) co_return Error{*impl->error};
    if (impl->handshake_done) break;
    co_await impl->idle();
  }
  gnutls_datum_t selected{};
  const bool agreed = gnutls_alpn_get_selected_protocol(impl->session.get(), &selected) == 0 &&
                      std::string_view(reinterpret_cast<const char*>(selected.data),
                                       selected.size) == impl->settings.alpn;
  if (!agreed) {
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    ngtcp2_ccerr_set_tls_alert(&ccerr, kNoApplicationProtocolAlert, nullptr, 0);
    impl->close_with(ccerr);
    co_return Error{"TLS handshake failed: the server did not select the application protocol"};
  }
  co_return std::move(connection);
}

asio::awaitable<Expected<std::int64_t>> Connection::open_bidi_stream() {
  for (;;) {
    if (impl_->error) co_return Error{*impl_->error};
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(impl_->conn.get(), &id, nullptr);
    if (rv == 0) {
      impl_->control_id = id;
      co_return id;
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return Error{ngtcp2_strerror(rv)};
    if (impl_->stop.stop_requested()) co_return Error{"stopped"};
    co_await impl_->idle();
  }
}

asio::awaitable<Expected<void>> Connection::write(std::int64_t stream_id, std::string data) {
  if (stream_id != impl_->control_id) co_return Error{"not a stream of ours"};
  impl_->tx_end += data.size();
  if (!data.empty()) impl_->tx_chunks.push_back(std::move(data));
  impl_->flush();
  while (impl_->tx_sent < impl_->tx_end) {
    if (impl_->error) co_return Error{*impl_->error};
    if (impl_->tx_error) co_return Error{*impl_->tx_error};
    if (impl_->stop.stop_requested()) co_return Error{"stopped"};
    co_await impl_->idle();
  }
  co_return Expected<void>{};
}

std::unique_ptr<StreamReader> Connection::reader(std::int64_t stream_id) {
  return std::make_unique<ReaderImpl>(impl_, stream_id);
}

asio::awaitable<Expected<std::variant<std::int64_t, Stopped>>> Connection::accept_uni_stream(
    std::stop_token stop) {
  for (;;) {
    if (stop.stop_requested()) co_return Stopped{};
    if (impl_->next_uni_index <= impl_->highest_uni_index) {
      const std::int64_t id = impl_->next_uni_index * 4 + 3;
      ++impl_->next_uni_index;
      impl_->uni.try_emplace(id);
      co_return id;
    }
    if (impl_->error) co_return Error{*impl_->error};
    co_await impl_->idle();
  }
}

void Connection::release_stream(std::int64_t stream_id) {
  auto& impl = *impl_;
  const auto it = impl.uni.find(stream_id);
  if (it == impl.uni.end()) return;
  Incoming& stream = it->second;
  const bool live = impl.conn && !impl.error;
  // Unread bytes still hold credit.
  if (live) impl.credit(stream_id, stream.received - stream.consumed);
  if (!live || stream.closed) {
    if (live) impl.give_slot();
    impl.uni.erase(it);
    return;
  }
  // A stream still open is drained rather than stopped: the library closes a stream whose read
  // side was shut only once it has seen a reset, and a server that had already sent everything
  // sends none, so that stream, and its slot, would never come back.
  stream.released = true;
  stream.data.clear();
  stream.data.shrink_to_fit();
  stream.head = 0;
}

void Connection::close(std::uint64_t app_error_code, std::string_view reason) {
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  ngtcp2_ccerr_set_application_error(
      &ccerr, app_error_code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  impl_->close_with(ccerr);
}

std::size_t Connection::tracked_streams() const {
  return impl_->uni.size();
}

}  // namespace quistral::quic_consumer::detail
