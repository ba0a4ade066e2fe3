/*
 * Runs a scripted QUIC server for tests on a single UDP socket, with ngtcp2 for the transport and
 * GnuTLS for TLS 1.3. Impl binds the socket and runs an io_context on its own thread, and
 * receive_loop hands each datagram to on_datagram, which creates one ServerConn per peer endpoint
 * with a copy of the current script. Each ServerConn runs two coroutines: timer_loop drives ngtcp2
 * timeouts, and run_script walks the actions and queues bytes that flush turns into packets.
 * ngtcp2 callbacks update the connection's fields and wake the script through a Waker. Progress
 * goes into ConnectionRecord entries under a mutex, which other threads read through connections
 * and wait_for.
 */
#include "quic_test_server.hpp"

#include "quic_consumer/quic_handles.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <limits>
#include <map>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quistral::test {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace quistral::quic_consumer::detail;

// A wake-up for the script coroutine; a notification while nobody waits is kept.
class Waker {
 public:
  // The timer serves only as a cancellable sleep with an optional deadline.
  explicit Waker(asio::any_io_executor ex) : timer_(ex) {}
  // pending is set before the cancel, so a notify with no waiter is not lost; the cancel makes a
  // current async_wait return at once.
  void notify() {
    pending_ = true;
    timer_.cancel();
  }
  // Always suspends, so a waiter that is woken at once still lets the loop read packets.
  asio::awaitable<void> wait(Clock::time_point deadline = Clock::time_point::max()) {
    // A stored notification is used up here, so several notify calls before one wait wake it only
    // once.
    if (pending_) {
      pending_ = false;
      co_await asio::post(timer_.get_executor(), asio::use_awaitable);
      co_return;
    }
    // The default max deadline means the wait lasts until a notify; a finite deadline lets Sleep
    // and pauses end on time.
    timer_.expires_at(deadline);
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    // The flag is cleared after either expiry or cancellation, because every caller loops and
    // rechecks its own condition.
    pending_ = false;
  }

 private:
  asio::steady_timer timer_;
  bool pending_ = false;
};

// Outgoing bytes of one stream: sent counts bytes ngtcp2 has accepted, fin_sent marks that the end
// was written, acked_offset holds the end of the last acknowledged range, and acked marks full
// delivery so it is counted once.
struct OutStream {
  std::string data;
  std::size_t sent = 0;
  bool fin_sent = false;
  bool acked = false;
  std::uint64_t acked_offset = 0;
};

}  // namespace

// Encodes n in four bytes, most significant first; for example, 300 gives 00 00 01 2C.
std::string length_prefix(std::uint32_t n) {
  std::string out(4, '\0');
  out[0] = static_cast<char>((n >> 24) & 0xff);
  out[1] = static_cast<char>((n >> 16) & 0xff);
  out[2] = static_cast<char>((n >> 8) & 0xff);
  out[3] = static_cast<char>(n & 0xff);
  return out;
}

// Puts the payload's byte length in front of it, so a 15-byte message becomes 19 bytes.
std::string frame(std::string_view payload) {
  return length_prefix(static_cast<std::uint32_t>(payload.size())) + std::string(payload);
}

struct ServerConn;

// Only the io thread touches socket, conns and the connection objects; records and script are
// shared with caller threads and need the mutex.
struct QuicTestServer::Impl {
  explicit Impl(QuicTestServerOptions o);
  ~Impl();

  QuicTestServerOptions options;
  CredentialsPtr credentials;
  asio::io_context io;
  udp::socket socket{io};
  std::uint16_t bound_port = 0;
  // Connections are keyed by the sender's address and port, so each client endpoint has at most
  // one live connection.
  std::map<udp::endpoint, std::shared_ptr<ServerConn>> conns;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<ConnectionRecord> records;  // guarded by mutex
  std::vector<Action> script;             // guarded by mutex

  // Applies f to one record under the lock, then wakes every wait_for caller after the lock is
  // released; index must be a position that on_datagram has already appended.
  template <typename F>
  void update(std::size_t index, F&& f) {
    {
      std::lock_guard lock(mutex);
      f(records[index]);
    }
    changed.notify_all();
  }

  asio::awaitable<void> receive_loop();
  void on_datagram(const udp::endpoint& from, const std::uint8_t* data, std::size_t size);
};

// Per-client state, held by conns and by its own two coroutines through shared_from_this, so it
// stays alive after removal from the map until both coroutines return.
struct ServerConn : std::enable_shared_from_this<ServerConn> {
  ServerConn(QuicTestServer::Impl& owner, udp::endpoint from, std::size_t record,
             std::vector<Action> actions)
      : server(owner),
        peer(from),
        index(record),
        script(std::move(actions)),
        timer(owner.io),
        waker(owner.io.get_executor()),
        txbuf(kMaxDatagram) {}

  QuicTestServer::Impl& server;
  udp::endpoint peer;
  udp::endpoint local;
  // Position of this connection's ConnectionRecord in Impl::records.
  std::size_t index;
  std::vector<Action> script;
  asio::steady_timer timer;
  // Expiry currently set on timer; max means no expiry is set.
  Clock::time_point armed = Clock::time_point::max();
  Waker waker;
  std::vector<std::uint8_t> txbuf;
  ngtcp2_path_storage path{};
  // Lets the GnuTLS side find this connection; user_data points back to this object.
  ngtcp2_crypto_conn_ref conn_ref{};
  SessionPtr session;
  ConnPtr conn;

  bool handshake_done = false;
  bool closed = false;
  // Set by GoSilent: datagrams are then counted but neither read nor answered, and timers stop.
  bool silent = false;
  // Everything received so far on the control stream.
  std::string control_in;
  // Stays -1 until the client opens its first bidirectional stream.
  std::int64_t control_id = -1;
  OutStream control_out;
  // Once any SendControl asks for fin, the control stream ends after its remaining bytes.
  bool control_fin = false;
  // Message streams by id; each entry is erased once its stream is fully acknowledged.
  std::map<std::int64_t, OutStream> out;
  // Ids with bytes or a fin still to write, front first.
  std::deque<std::int64_t> send_queue;
  // When true, flush moves a stream to the back after each partial write so queued streams share
  // packets in turn.
  bool interleave = false;
  // opened and acked count message streams; all_acked compares the two.
  std::size_t opened = 0;
  std::size_t acked = 0;
  // Number of streams fully written, passed to on_stream_sent as a zero-based index.
  std::size_t sent_streams = 0;

  bool start(const ngtcp2_pkt_hd& hd);
  void on_datagram(const std::uint8_t* data, std::size_t size);
  void flush();
  void rearm();
  void send_packet(const std::uint8_t* data, std::size_t size);
  void finish();
  void record_credit();
  bool all_acked() const { return acked == opened; }
  bool sending() const;

  asio::awaitable<void> timer_loop();
  asio::awaitable<void> run_script();
  // Opens the next one-way stream (waiting for the client's credit) and queues the bytes on it;
  // false when the connection ended or refused the stream.
  asio::awaitable<bool> open_stream(std::string bytes);
};

namespace {

// user_data is the ServerConn pointer given both to ngtcp2_conn_server_new and to conn_ref.
ServerConn* conn_of(void* user_data) {
  return static_cast<ServerConn*>(user_data);
}

// Called by the ngtcp2 GnuTLS glue to map a TLS session back to its QUIC connection.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) noexcept {
  return conn_of(ref->user_data)->conn.get();
}

// These callbacks turn any exception into NGTCP2_ERR_CALLBACK_FAILURE, because exceptions must not
// cross into the C library; that code makes the read fail.
int on_handshake_completed(ngtcp2_conn*, void* user_data) noexcept {
  auto* c = conn_of(user_data);
  c->handshake_done = true;
  try {
    c->server.update(c->index, [](ConnectionRecord& r) { r.handshake_completed = true; });
  } catch (...) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int on_recv_stream_data(ngtcp2_conn* conn, std::uint32_t, std::int64_t stream_id, std::uint64_t,
                        const std::uint8_t* data, std::size_t size, void* user_data,
                        void*) noexcept {
  try {
    auto* c = conn_of(user_data);
    // All received data is credited back at once, both per stream and for the whole connection, so
    // flow control never holds the client up, even on streams that are ignored.
    ngtcp2_conn_extend_max_stream_offset(conn, stream_id, size);
    ngtcp2_conn_extend_max_offset(conn, size);
    // Low two bits of 0 mark a client-initiated bidirectional stream; the first one seen, for
    // example id 0, becomes the control stream, and a later id 4 is ignored.
    if (c->control_id < 0 && (stream_id & 0x3) == 0) c->control_id = stream_id;
    if (stream_id != c->control_id) return 0;
    c->control_in.append(reinterpret_cast<const char*>(data), size);
    // The record gets a copy of all control bytes so far, not just this chunk.
    c->server.update(c->index, [&](ConnectionRecord& r) { r.control_bytes = c->control_in; });
    c->waker.notify();
    return 0;
  } catch (...) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
}

int on_acked(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset, std::uint64_t size,
             void* user_data, void*) noexcept {
  try {
    auto* c = conn_of(user_data);
    OutStream* s = nullptr;
    if (stream_id == c->control_id) {
      s = &c->control_out;
    } else if (auto it = c->out.find(stream_id); it != c->out.end()) {
      s = &it->second;
    }
    if (s == nullptr) return 0;
    // Holds the end of the range reported in this call.
    s->acked_offset = offset + size;
    // A message stream counts as delivered once its fin has been written and an acknowledged range
    // reaches its last byte; the acked flag stops it from being counted twice.
    if (stream_id != c->control_id && !s->acked && s->fin_sent &&
        s->acked_offset >= s->data.size()) {
      s->acked = true;
      ++c->acked;
      const auto acked = c->acked;
      c->server.update(c->index, [&](ConnectionRecord& r) { r.streams_acked = acked; });
      // Bytes stay alive until the stream is acknowledged; then they can go.
      c->out.erase(stream_id);
    }
    // Wakes the script so AwaitAcked and the sending() waits recheck.
    c->waker.notify();
    return 0;
  } catch (...) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
}

// The client raised its limit on one-way streams: the new credit is recorded, and a script blocked
// in open_stream retries.
int on_extend_streams(ngtcp2_conn*, std::uint64_t, void* user_data) noexcept {
  try {
    auto* c = conn_of(user_data);
    c->record_credit();
    c->waker.notify();
    return 0;
  } catch (...) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
}

// Only wakes the script; the flush that follows the current packet read writes the data that was
// blocked.
int on_extend_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user_data,
                          void*) noexcept {
  conn_of(user_data)->waker.notify();
  return 0;
}

// Starts from the callbacks shared with the client code and adds the server-only ones;
// recv_client_initial derives the initial keys from the client's first packet.
ngtcp2_callbacks server_callbacks() {
  ngtcp2_callbacks cb{};
  use_shared_callbacks(cb);
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cb.handshake_completed = on_handshake_completed;
  cb.recv_stream_data = on_recv_stream_data;
  cb.acked_stream_data_offset = on_acked;
  cb.extend_max_local_streams_uni = on_extend_streams;
  cb.extend_max_stream_data = on_extend_stream_data;
  return cb;
}

}  // namespace

bool ServerConn::start(const ngtcp2_pkt_hd& hd) {
  auto& s = server;
  // The socket's own endpoint, which may be a wildcard address, serves as the local side of the
  // path.
  local = s.socket.local_endpoint();
  ngtcp2_path_storage_init(&path, reinterpret_cast<const ngtcp2_sockaddr*>(local.data()),
                           static_cast<ngtcp2_socklen>(local.size()),
                           reinterpret_cast<const ngtcp2_sockaddr*>(peer.data()),
                           static_cast<ngtcp2_socklen>(peer.size()), nullptr);

  gnutls_session_t raw = nullptr;
  // QUIC carries no EndOfEarlyData message, so GnuTLS is told not to expect one.
  if (gnutls_init(&raw, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA) != 0) return false;
  session.reset(raw);
  if (gnutls_priority_set_direct(raw, kTls13Priority, nullptr) != 0) return false;
  if (ngtcp2_crypto_gnutls_configure_server_session(raw) != 0) return false;
  conn_ref.get_conn = get_conn;
  conn_ref.user_data = this;
  // The session's pointer must be conn_ref so get_conn can reach this object during the handshake.
  gnutls_session_set_ptr(raw, &conn_ref);
  if (gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, s.credentials.get()) != 0) return false;
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(s.options.alpn.data()),
                      static_cast<unsigned int>(s.options.alpn.size())};
  // Only the configured ALPN name is offered to the client.
  if (gnutls_alpn_set_protocols(raw, &alpn, 1, 0) != 0) return false;

  ngtcp2_cid scid{};
  // An 18-byte random connection ID chosen by the server.
  scid.datalen = 18;
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = s.options.max_bidi_streams;
  // Each bidirectional stream the client opens gets 256 KiB of credit and the connection gets 1
  // MiB (1048576 bytes); on_recv_stream_data extends both as data arrives.
  params.initial_max_stream_data_bidi_remote = 256 << 10;
  params.initial_max_data = 1 << 20;
  // The connection ends after 60 seconds without traffic.
  params.max_idle_timeout = 60 * NGTCP2_SECONDS;
  // The client's first destination ID is echoed back so the client can validate the handshake.
  params.original_dcid = hd.dcid;
  params.original_dcid_present = 1;
  params.stateless_reset_token_present = 1;
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, params.stateless_reset_token,
                   sizeof(params.stateless_reset_token));

  const ngtcp2_callbacks callbacks = server_callbacks();
  ngtcp2_conn* raw_conn = nullptr;
  // The client's ID becomes the destination and the new scid the source; this is passed as
  // user_data for every callback.
  if (ngtcp2_conn_server_new(&raw_conn, &hd.scid, &scid, &path.path, hd.version, &callbacks,
                             &settings, &params, nullptr, this) != 0) {
    return false;
  }
  conn.reset(raw_conn);
  ngtcp2_conn_set_tls_native_handle(raw_conn, raw);
  // Each coroutine holds its own shared_ptr, so the connection stays alive until both end.
  asio::co_spawn(
      server.io, [self = shared_from_this()]() { return self->timer_loop(); }, asio::detached);
  asio::co_spawn(
      server.io, [self = shared_from_this()]() { return self->run_script(); }, asio::detached);
  return true;
}

void ServerConn::record_credit() {
  // Total credit is the streams already opened plus those still allowed; for example, 3 opened
  // with 7 left records 10, and the max keeps the recorded value from shrinking.
  const std::uint64_t credit = opened + ngtcp2_conn_get_streams_uni_left(conn.get());
  server.update(index,
                [&](ConnectionRecord& r) { r.stream_credit = std::max(r.stream_credit, credit); });
}

void ServerConn::on_datagram(const std::uint8_t* data, std::size_t size) {
  // Counted even when the connection is closed or silent.
  server.update(index, [](ConnectionRecord& r) { ++r.packets_received; });
  if (closed || silent) return;
  const int rv = ngtcp2_conn_read_pkt(conn.get(), &path.path, nullptr, data, size, now_ts());
  // DRAINING means the client sent CONNECTION_CLOSE; its kind, code and reason are recorded, and
  // nothing is sent back.
  if (rv == NGTCP2_ERR_DRAINING) {
    const ngtcp2_ccerr& ccerr = *ngtcp2_conn_get_ccerr(conn.get());
    const bool app = ccerr.type == NGTCP2_CCERR_TYPE_APPLICATION;
    std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    server.update(index, [&](ConnectionRecord& r) {
      r.client_closed = true;
      r.client_close_is_application = app;
      r.client_close_code = ccerr.error_code;
      r.client_close_reason = reason;
    });
    finish();
    return;
  }
  // Any other read error is answered with a CONNECTION_CLOSE that carries the library error, and
  // then the connection ends.
  if (rv != 0) {
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    ngtcp2_ccerr_set_liberr(&ccerr, rv, nullptr, 0);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    const auto n = ngtcp2_conn_write_connection_close(conn.get(), &ps.path, nullptr, txbuf.data(),
                                                      txbuf.size(), &ccerr, now_ts());
    if (n > 0) send_packet(txbuf.data(), static_cast<std::size_t>(n));
    finish();
    return;
  }
  // A read can bring acks, new credit or frames that need a reply, so writing follows every
  // successful read.
  flush();
}

void ServerConn::finish() {
  // Runs once; cancelling the timer and notifying the waker lets timer_loop and run_script see
  // closed and return.
  if (closed) return;
  closed = true;
  timer.cancel();
  waker.notify();
  server.update(index, [](ConnectionRecord& r) { r.closed = true; });
}

void ServerConn::send_packet(const std::uint8_t* data, std::size_t size) {
  boost::system::error_code ec;
  // Send errors are discarded; QUIC retransmission covers lost datagrams.
  server.socket.send_to(asio::buffer(data, size), peer, 0, ec);
}

void ServerConn::rearm() {
  if (closed || silent) return;
  const auto when = to_time_point(ngtcp2_conn_get_expiry(conn.get()));
  // The timer is set only when the expiry changes, because expires_at cancels a pending wait;
  // timer_loop sets armed to min after each expiry so that the next call always sets the timer
  // again.
  if (when != armed) {
    armed = when;
    timer.expires_at(when);
  }
}

// True while message streams are queued, or the control stream has unsent bytes or a requested fin
// not yet written; acknowledgement is not waited for.
bool ServerConn::sending() const {
  return !send_queue.empty() || (control_id >= 0 && (control_out.sent < control_out.data.size() ||
                                                     (control_fin && !control_out.fin_sent)));
}

void ServerConn::flush() {
  if (closed || silent) return;
  const ngtcp2_tstamp ts = now_ts();
  const std::size_t max_size = ngtcp2_conn_get_max_tx_udp_payload_size(conn.get());
  // Packets per call are capped by the send quantum and set to at least one; for example, a
  // 12000-byte quantum with 1200-byte packets allows 10.
  const std::size_t max_packets =
      std::max<std::size_t>(1, ngtcp2_conn_get_send_quantum(conn.get()) / max_size);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::size_t packets = 0;
  std::size_t blocked_in_a_row = 0;
  bool control_blocked = false;
  while (packets < max_packets) {
    std::int64_t stream_id = -1;
    OutStream* s = nullptr;
    // Control data goes out before any message stream.
    const bool control_pending =
        control_id >= 0 && !control_blocked &&
        (control_out.sent < control_out.data.size() || (control_fin && !control_out.fin_sent));
    bool fin = false;
    if (control_pending) {
      stream_id = control_id;
      s = &control_out;
      fin = control_fin;
    } else if (!send_queue.empty() && blocked_in_a_row < send_queue.size()) {
      stream_id = send_queue.front();
      s = &out[stream_id];
      // Message streams always set fin, so it goes with their last byte.
      fin = true;
    }
    ngtcp2_vec vec{};
    std::size_t count = 0;
    if (s != nullptr) {
      // Covers only the unsent bytes; when all bytes are out but the fin is still pending, the
      // vector is empty and the fin is written alone.
      vec.base = reinterpret_cast<std::uint8_t*>(s->data.data()) + s->sent;
      vec.len = s->data.size() - s->sent;
      count = 1;
    }
    // Coalescing ends with a call that names no stream.
    std::uint32_t flags =
        s != nullptr ? NGTCP2_WRITE_STREAM_FLAG_MORE : NGTCP2_WRITE_STREAM_FLAG_NONE;
    if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    ngtcp2_ssize accepted = -1;
    const auto n = ngtcp2_conn_writev_stream(conn.get(), &ps.path, &pi, txbuf.data(), max_size,
                                             &accepted, flags, stream_id, &vec, count, ts);
    // accepted is the number of stream bytes placed in the packet, or -1 when none were.
    auto advance = [&] {
      if (s == nullptr || accepted < 0) return;
      s->sent += static_cast<std::size_t>(accepted);
      if (s->sent == s->data.size() && fin) {
        s->fin_sent = true;
        if (s != &control_out) {
          send_queue.pop_front();
          if (server.options.on_stream_sent) server.options.on_stream_sent(sent_streams);
          ++sent_streams;
        }
      } else if (s != &control_out && interleave) {
        send_queue.push_back(send_queue.front());
        send_queue.pop_front();
      }
    };
    // WRITE_MORE means the packet still has room: the data taken is recorded and the loop adds
    // more before sending.
    if (n == NGTCP2_ERR_WRITE_MORE) {
      advance();
      blocked_in_a_row = 0;
      continue;
    }
    // The stream cannot take data now: control is skipped for the rest of this call, and a message
    // stream moves to the back of the queue.
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
        n == NGTCP2_ERR_STREAM_NOT_FOUND) {
      if (s == &control_out) {
        control_blocked = true;
      } else if (!send_queue.empty()) {
        send_queue.push_back(send_queue.front());
        send_queue.pop_front();
        ++blocked_in_a_row;
      }
      continue;
    }
    // Any other error ends the connection without sending a close.
    if (n < 0) {
      finish();
      return;
    }
    advance();
    // Zero means nothing more can be written in this call.
    if (n == 0) break;
    blocked_in_a_row = 0;
    send_packet(txbuf.data(), static_cast<std::size_t>(n));
    ++packets;
  }
  // Tells ngtcp2 when these packets went out so pacing can schedule the next ones, then sets the
  // timer for the next expiry.
  ngtcp2_conn_update_pkt_tx_time(conn.get(), ts);
  rearm();
  // Wakes the script so the sending() waits recheck after a write.
  waker.notify();
}

asio::awaitable<void> ServerConn::timer_loop() {
  auto self = shared_from_this();
  while (!closed) {
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (closed) break;
    // While silent, the timer is parked at max, so the loop idles until finish cancels it.
    if (silent) {
      timer.expires_at(Clock::time_point::max());
      continue;
    }
    // Aborts come from rearm or finish; the loop waits again on the new expiry, or stops if
    // closed.
    if (ec == asio::error::operation_aborted) continue;
    armed = Clock::time_point::min();
    // Retransmissions and the idle timeout run here; a nonzero result, such as an idle timeout,
    // ends the connection without sending.
    const int rv = ngtcp2_conn_handle_expiry(conn.get(), now_ts());
    if (rv != 0) {
      finish();
      break;
    }
    flush();
  }
}

asio::awaitable<bool> ServerConn::open_stream(std::string bytes) {
  std::int64_t id = -1;
  for (;;) {
    if (closed) co_return false;
    const int rv = ngtcp2_conn_open_uni_stream(conn.get(), &id, nullptr);
    if (rv == 0) break;
    // Any error other than running out of stream credit gives up on the stream.
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return false;
    // Woken by on_extend_streams when the client allows more streams, or by finish.
    co_await waker.wait();
  }
  ++opened;
  const auto count = opened;
  server.update(index, [&](ConnectionRecord& r) { r.streams_opened = count; });
  record_credit();
  // The bytes are stored before the id is queued, so flush always finds data for a queued id.
  out[id].data = std::move(bytes);
  send_queue.push_back(id);
  co_return true;
}

asio::awaitable<void> ServerConn::run_script() {
  auto self = shared_from_this();
  // Works on this connection's own copy of the script, so moving bytes out leaves Impl::script
  // untouched.
  for (auto& action : script) {
    // Once the connection is closed, the remaining actions are skipped and script_done is not set.
    if (closed) co_return;
    if (std::holds_alternative<AwaitAuthLine>(action)) {
      while (!closed && control_in.find('\n') == std::string::npos) co_await waker.wait();
    } else if (auto* a = std::get_if<AwaitControlBytes>(&action)) {
      while (!closed && control_in.size() < a->total) co_await waker.wait();
    } else if (auto* c = std::get_if<SendControl>(&action)) {
      // Control bytes add up across SendControl actions, and a requested fin stays set.
      control_out.data += c->bytes;
      control_fin = control_fin || c->fin;
      flush();
      while (!closed && sending()) co_await waker.wait();
    } else if (auto* s = std::get_if<SendStreams>(&action)) {
      // The wait that follows lasts until all bytes are written, not acknowledged; AwaitAcked
      // waits for acknowledgement.
      interleave = s->interleave;
      for (auto& bytes : s->streams) {
        if (!co_await open_stream(std::move(bytes))) co_return;
        // Sequential streams go one after the other; interleaved ones are all opened first.
        if (!s->interleave) flush();
      }
      flush();
      while (!closed && sending()) co_await waker.wait();
    } else if (auto* g = std::get_if<SendGenerated>(&action)) {
      // Runs until the connection closes, with n counting messages from 0; each message is written
      // before its pause(n) begins.
      interleave = false;
      for (std::size_t n = 0; !closed; ++n) {
        if (!co_await open_stream(frame(g->message(n)))) co_return;
        flush();
        while (!closed && sending()) co_await waker.wait();
        const auto until = Clock::now() + g->pause(n);
        while (!closed && Clock::now() < until) co_await waker.wait(until);
      }
    } else if (std::holds_alternative<AwaitAcked>(action)) {
      while (!closed && !all_acked()) co_await waker.wait();
    } else if (auto* close = std::get_if<CloseConnection>(&action)) {
      // Sends an application close with the script's code and reason, then ends the connection.
      ngtcp2_ccerr ccerr;
      ngtcp2_ccerr_default(&ccerr);
      ngtcp2_ccerr_set_application_error(
          &ccerr, close->code, reinterpret_cast<const std::uint8_t*>(close->reason.data()),
          close->reason.size());
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      const auto n = ngtcp2_conn_write_connection_close(conn.get(), &ps.path, nullptr, txbuf.data(),
                                                        txbuf.size(), &ccerr, now_ts());
      if (n > 0) send_packet(txbuf.data(), static_cast<std::size_t>(n));
      finish();
    } else if (std::holds_alternative<GoSilent>(action)) {
      // Connection state is kept but nothing more is read or sent; later actions still run.
      silent = true;
      timer.cancel();
    } else if (auto* sleep = std::get_if<Sleep>(&action)) {
      // Notifications during the sleep only make the loop recheck the clock.
      const auto until = Clock::now() + sleep->duration;
      while (!closed && Clock::now() < until) co_await waker.wait(until);
    }
  }
  // Reached only when the loop finishes, never after an early return.
  server.update(index, [](ConnectionRecord& r) { r.script_done = true; });
}

QuicTestServer::Impl::Impl(QuicTestServerOptions o) : options(std::move(o)) {
  // This copy is given to each new connection and is replaced by set_script.
  script = options.script;
  gnutls_certificate_credentials_t raw = nullptr;
  if (gnutls_certificate_allocate_credentials(&raw) != 0) {
    throw std::runtime_error("cannot allocate TLS credentials");
  }
  credentials.reset(raw);
  // The PEM certificate and key are loaded once and shared by every session.
  if (int rv = gnutls_certificate_set_x509_key_file(raw, options.cert_file.c_str(),
                                                    options.key_file.c_str(), GNUTLS_X509_FMT_PEM);
      rv != 0) {
    throw std::runtime_error(
        fmt::format("cannot load {}: {}", options.cert_file, gnutls_strerror(rv)));
  }
  // make_address accepts only numeric addresses; port 0 lets the system choose, and the result is
  // read back into bound_port.
  const udp::endpoint bind_at(asio::ip::make_address(options.host), options.port);
  socket.open(bind_at.protocol());
  // "::" takes IPv4 clients too, so a name that resolves to either family reaches the server.
  if (bind_at.address().is_v6()) socket.set_option(asio::ip::v6_only(false));
  socket.bind(bind_at);
  bound_port = socket.local_endpoint().port();
  // The receive coroutine is queued before the thread starts running the loop.
  asio::co_spawn(io, receive_loop(), asio::detached);
  thread = std::thread([this] { io.run(); });
}

QuicTestServer::Impl::~Impl() {
  // Everything ends by itself once the socket is closed and every connection is finished, so the
  // loop runs out of work and the thread returns.
  asio::post(io, [this] {
    boost::system::error_code ignored;
    socket.close(ignored);
    for (auto& [peer, conn] : conns) conn->finish();
    conns.clear();
  });
  thread.join();
}

asio::awaitable<void> QuicTestServer::Impl::receive_loop() {
  std::vector<std::uint8_t> buffer(kMaxDatagram);
  for (;;) {
    udp::endpoint from;
    auto [ec, size] = co_await socket.async_receive_from(asio::buffer(buffer), from,
                                                         asio::as_tuple(asio::use_awaitable));
    // Closing the socket in the destructor aborts the pending receive and ends this loop.
    if (ec == asio::error::operation_aborted || !socket.is_open()) co_return;
    // Other receive errors drop that datagram and keep listening.
    if (ec) continue;
    on_datagram(from, buffer.data(), size);
  }
}

void QuicTestServer::Impl::on_datagram(const udp::endpoint& from, const std::uint8_t* data,
                                       std::size_t size) {
  auto it = conns.find(from);
  // A closed connection is dropped, so a new packet from the same address can start a fresh one.
  if (it != conns.end() && it->second->closed) {
    conns.erase(it);
    it = conns.end();
  }
  if (it == conns.end()) {
    ngtcp2_pkt_hd hd;
    // ngtcp2_accept rejects anything that is not a valid client Initial packet, so stray datagrams
    // from unknown peers are dropped.
    if (ngtcp2_accept(&hd, data, size) != 0) return;
    std::size_t index = 0;
    std::vector<Action> current;
    {
      std::lock_guard lock(mutex);
      // The record index is reserved and the script copied under one lock, so set_script affects
      // only connections accepted afterwards.
      index = records.size();
      records.emplace_back();
      current = script;
    }
    auto conn = std::make_shared<ServerConn>(*this, from, index, std::move(current));
    // A connection that fails to start is marked closed and never kept in conns.
    if (!conn->start(hd)) {
      update(index, [](ConnectionRecord& r) { r.closed = true; });
      return;
    }
    it = conns.emplace(from, conn).first;
  }
  it->second->on_datagram(data, size);
}

QuicTestServer::QuicTestServer(QuicTestServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

QuicTestServer::~QuicTestServer() = default;

std::uint16_t QuicTestServer::port() const {
  // The port actually bound, which differs from options.port when that was 0.
  return impl_->bound_port;
}

std::string QuicTestServer::url() const {
  if (impl_->options.host.find(':') != std::string::npos) {
    return fmt::format("quic://[{}]:{}", impl_->options.host, port());
  }
  return fmt::format("quic://{}:{}", impl_->options.host, port());
}

void QuicTestServer::set_script(std::vector<Action> script) {
  std::lock_guard lock(impl_->mutex);
  // Connections that are already running keep their own copy.
  impl_->script = std::move(script);
}

std::vector<ConnectionRecord> QuicTestServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy taken under the lock.
  return impl_->records;
}

bool QuicTestServer::wait_for(const std::function<bool(const std::vector<ConnectionRecord>&)>& done,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // done is checked with the mutex held, after every update, until it returns true or the timeout
  // passes; the result is done's last answer, so done must not call connections or wait_for.
  return impl_->changed.wait_for(lock, timeout, [&] { return done(impl_->records); });
}

}  // namespace quistral::test
