#pragma once

// Owners of the QUIC library's and GnuTLS's handles, and the clock conversions that drive the
// library's timers. For the QUIC transport's own source and the loopback test server only: no
// other header may pull these C headers in.

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>

namespace quistral::quic_consumer::detail {

using Clock = std::chrono::steady_clock;

// TLS 1.3 only, with the cipher suites QUIC defines.
inline constexpr const char* kTls13Priority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
    "+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM";
inline constexpr std::size_t kMaxDatagram = 65536;

inline ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

inline Clock::time_point to_time_point(ngtcp2_tstamp ts) {
  if (ts >= static_cast<ngtcp2_tstamp>(std::numeric_limits<std::int64_t>::max())) {
    return Clock::time_point::max();
  }
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(static_cast<std::int64_t>(ts))));
}

struct ConnDeleter {
  void operator()(ngtcp2_conn* conn) const noexcept { ngtcp2_conn_del(conn); }
};
struct SessionDeleter {
  void operator()(gnutls_session_t session) const noexcept { gnutls_deinit(session); }
};
struct CredentialsDeleter {
  void operator()(gnutls_certificate_credentials_t cred) const noexcept {
    gnutls_certificate_free_credentials(cred);
  }
};
using ConnPtr = std::unique_ptr<ngtcp2_conn, ConnDeleter>;
using SessionPtr = std::unique_ptr<std::remove_pointer_t<gnutls_session_t>, SessionDeleter>;
using CredentialsPtr =
    std::unique_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>, CredentialsDeleter>;

// Callbacks both ends give the library the same way: random bytes and new connection ids from
// GnuTLS's generator.
inline void on_rand(std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx*) noexcept {
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, size);
}

inline int on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                std::size_t size, void*) noexcept {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, size) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = size;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

// The callbacks both ends take from the library's GnuTLS crypto helper, and the two above. Each
// end adds its own initial-packet callback and its stream callbacks.
inline void use_shared_callbacks(ngtcp2_callbacks& cb) noexcept {
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = on_rand;
  cb.get_new_connection_id = on_new_connection_id;
}

}  // namespace quistral::quic_consumer::detail
