// The one file that speaks to libcurl. One easy handle per request, reused only for that
// request's own redirects, which are followed here rather than by libcurl: libcurl would pass
// the API key header on to any host a redirect names, and would follow https to http.
//
// Transfers run on libcurl's multi interface, driven by Asio: libcurl says which sockets to
// watch and when to wake it, Asio waits on them on one strand per request, and the request
// itself is a coroutine that sleeps until libcurl reports the transfer done. No thread is ever
// held by a slow server.
#include "rest/rest_client.hpp"

#include <curl/curl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rest/ascii.hpp"
#include "rest/http_address.hpp"

namespace quistral {

namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;

struct EasyDeleter {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
  void operator()(CURLM* handle) const noexcept { curl_multi_cleanup(handle); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

struct HeaderListDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

bool library_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// A header value may hold visible characters, blanks and horizontal tabs; every other control
// character could end the header line or smuggle another one in.
bool has_control_character(std::string_view text) noexcept {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

bool is_followed_redirect(long status) noexcept {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What the callbacks learn of one exchange (one hop of a request).
struct Exchange {
  BodyNeed need = BodyNeed::OnSuccess;
  std::size_t max_body = kMaxBodyBytes;
  long status = 0;
  std::string location;
  std::string content_type;
  std::uint64_t announced_length = 0;  // the Content-Length, 0 when none was sent
  bool head_complete = false;
  bool cut_after_head = false;
  std::string body;
};
bool wants_body(const Exchange& x) noexcept {
  if (is_followed_redirect(x.status) && !x.location.empty()) return false;
  const bool success = x.status >= 200 && x.status <= 299;
  return x.need == BodyNeed::OnSuccess ? success : !success;
}

// libcurl hands over one whole header line per call, status lines included.
size_t on_header_line(char* data, size_t size, size_t count, void* user) noexcept {
  auto& x = *static_cast<Exchange*>(user);
  const size_t length = size * count;
  try {
    const std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
      // A new head begins: an interim 1xx one or the final one.
      const auto space = line.find(' ');
      long status = 0;
      if (space != std::string_view::npos) {
        const std::string_view rest = line.substr(space + 1);
        std::from_chars(rest.data(), rest.data() + rest.size(), status);
      }
      x.status = status;
      x.location.clear();
      x.content_type.clear();
      x.announced_length = 0;
      return length;
    }
    if (ascii::trim(line).empty()) {
      if (x.status >= 200) {
        x.head_complete = true;
        if (!wants_body(x)) {
          // Returning less than given makes libcurl stop the transfer here.
          x.cut_after_head = true;
          return 0;
        }
        // A body announced above the cap is refused before a byte of it is read; the one
        // that comes without a length is held to the cap as it arrives.
        if (x.announced_length > x.max_body) return 0;
      }
      return length;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    const std::string_view name = ascii::trim(line.substr(0, colon));
    const std::string_view value = ascii::trim(line.substr(colon + 1));
    if (ascii::equals_ignoring_case(name, "location")) {
      x.location = std::string(value);
    } else if (ascii::equals_ignoring_case(name, "content-type")) {
      x.content_type = std::string(value);
    } else if (ascii::equals_ignoring_case(name, "content-length")) {
      // A length that does not read as a number is left to libcurl.
      std::uint64_t announced = 0;
      const auto [end, error] =
          std::from_chars(value.data(), value.data() + value.size(), announced);
      if (error == std::errc{} && end == value.data() + value.size())
        x.announced_length = announced;
    }
    return length;
  } catch (...) {
    return 0;
  }
}

size_t on_body_bytes(char* data, size_t size, size_t count, void* user) noexcept {
  auto& x = *static_cast<Exchange*>(user);
  const size_t length = size * count;
  // Stopping here fails the transfer with its head already read: a body error.
  if (length > x.max_body - std::min(x.max_body, x.body.size())) return 0;
  try {
    x.body.append(data, length);
  } catch (...) {
    return 0;
  }
  return length;
}

bool append_header(HeaderList& list, const std::string& line) {
  curl_slist* head = curl_slist_append(list.get(), line.c_str());
  if (head == nullptr) return false;
  (void)list.release();
  list.reset(head);
  return true;
}

// One hop of a request: what goes out to one address.
struct Hop {
  const HttpAddress& address;
  HttpMethod method;
  const std::string& key;  // empty: no key
  const std::optional<std::string>& body;
  milliseconds timeout;
};

// Sets every option of the handle for one hop; false when the library refuses one.
bool prepare(CURL* h, const Hop& hop, const std::string& ca_file, const ProxyEnvironment& proxies,
             HeaderList& headers, Exchange& x) {
  curl_easy_reset(h);
  bool ready = append_header(headers, "Expect:");
  if (!hop.key.empty()) ready = ready && append_header(headers, "X-API-Key: " + hop.key);
  if (hop.body) ready = ready && append_header(headers, "Content-Type: application/json");
  // The proxy and its exceptions are always set, even when empty, so that libcurl never
  // consults the environment itself.
  const std::string proxy(proxy_for_scheme(proxies, hop.address.scheme));

  const auto set = [&](CURLcode code) { ready = ready && code == CURLE_OK; };
  set(curl_easy_setopt(h, CURLOPT_URL, hop.address.url.c_str()));
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(hop.timeout.count())));
  set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
  if (!ca_file.empty()) {
    set(curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str()));
    set(curl_easy_setopt(h, CURLOPT_CAPATH, nullptr));
  }
  set(curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str()));
  set(curl_easy_setopt(h, CURLOPT_NOPROXY, proxies.no_proxy.c_str()));
  set(curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header_line));
  set(curl_easy_setopt(h, CURLOPT_HEADERDATA, &x));
  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body_bytes));
  set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &x));
  switch (hop.method) {
    case HttpMethod::Get:
      set(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
      break;
    case HttpMethod::Post:
      set(curl_easy_setopt(h, CURLOPT_POST, 1L));
      break;
    case HttpMethod::Delete:
      set(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE"));
      break;
  }
  if (hop.body) {
    const std::string& body = *hop.body;
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())));
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data()));
  } else if (hop.method == HttpMethod::Post) {
    // Without fields libcurl would read the body from standard input.
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0}));
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, ""));
  }
  set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()));
  return ready;
}

// One request's multi handle and the Asio objects that drive it. Lives on `strand`: every
// callback of libcurl runs inside a call made from there, and every Asio handler is bound to it.
// Handlers hold only a weak reference, so that a transfer can go while they are still queued.
class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  explicit Transfer(Strand strand)
      : strand_(std::move(strand)),
        wake_(strand_),
        finished_(strand_),
        multi_(curl_multi_init()),
        easy_(curl_easy_init()) {}

  ~Transfer() {
    if (added_) curl_multi_remove_handle(multi_.get(), easy_.get());
    // libcurl closes its cached connections here, through on_close_socket, which lets go of
    // their watches first.
    multi_.reset();
    sockets_.clear();
  }

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  bool ready() {
    if (!multi_ || !easy_) return false;
    bool ok = curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETFUNCTION, &on_socket) == CURLM_OK;
    ok = ok && curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETDATA, this) == CURLM_OK;
    ok = ok && curl_multi_setopt(multi_.get(), CURLMOPT_TIMERFUNCTION, &on_timer) == CURLM_OK;
    ok = ok && curl_multi_setopt(multi_.get(), CURLMOPT_TIMERDATA, this) == CURLM_OK;
    return ok;
  }

  CURL* easy() const noexcept { return easy_.get(); }

  // Lets the handle see to its own socket closing, so a watch never outlives its socket.
  bool watch_socket_closing() {
    return curl_easy_setopt(easy(), CURLOPT_CLOSESOCKETFUNCTION, &on_close_socket) == CURLE_OK &&
           curl_easy_setopt(easy(), CURLOPT_CLOSESOCKETDATA, this) == CURLE_OK;
  }

  // Runs the prepared easy handle to its end; call on the strand.
  asio::awaitable<CURLcode> perform() {
    done_ = false;
    result_ = CURLE_OK;
    if (curl_multi_add_handle(multi_.get(), easy()) != CURLM_OK) co_return CURLE_FAILED_INIT;
    added_ = true;
    while (!done_) {
      finished_.expires_at(steady_clock::time_point::max());
      (void)co_await finished_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    curl_multi_remove_handle(multi_.get(), easy());
    added_ = false;
    co_return result_;
  }

 private:
  // One socket libcurl asked to have watched. Only watched, never owned: libcurl closes it.
  struct Watch {
    explicit Watch(const Strand& strand, curl_socket_t fd) : descriptor(strand, fd) {}
    ~Watch() {
      boost::system::error_code ignored;
      descriptor.cancel(ignored);
      (void)descriptor.release();
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    asio::posix::stream_descriptor descriptor;
    int wanted = CURL_POLL_NONE;
    bool read_armed = false;
    bool write_armed = false;
  };

  static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) noexcept {
    try {
      static_cast<Transfer*>(self)->watch(fd, what);
      return 0;
    } catch (...) {
      return -1;
    }
  }

  static int on_timer(CURLM*, long timeout_ms, void* self) noexcept {
    try {
      static_cast<Transfer*>(self)->schedule(timeout_ms);
      return 0;
    } catch (...) {
      return -1;
    }
  }

  static int on_close_socket(void* self, curl_socket_t fd) noexcept {
    static_cast<Transfer*>(self)->sockets_.erase(fd);
    return ::close(fd);
  }

  void watch(curl_socket_t fd, int what) {
    if (what == CURL_POLL_REMOVE) {
      sockets_.erase(fd);
      return;
    }
    auto& watch = sockets_[fd];
    if (!watch) watch = std::make_shared<Watch>(strand_, fd);
    watch->wanted = what;
    rearm();
  }

  void schedule(long timeout_ms) {
    if (timeout_ms < 0) {
      wake_.cancel();
      return;
    }
    wake_.expires_after(milliseconds{timeout_ms});
    wake_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  // Starts the waits libcurl wants and has not got yet. Asio's reactor reports readiness by
  // edges, so a socket that became ready before its wait began is found by a poll after the
  // wait has been queued; a wake-up that then comes twice costs libcurl one empty read.
  void rearm() {
    for (auto& [fd, watch] : sockets_) {
      const bool wants_read = (watch->wanted & CURL_POLL_IN) != 0;
      const bool wants_write = (watch->wanted & CURL_POLL_OUT) != 0;
      if (wants_read && !watch->read_armed) arm(fd, watch, false);
      if (wants_write && !watch->write_armed) arm(fd, watch, true);
      if (!wants_read && !wants_write) continue;
      pollfd probe{fd, static_cast<short>((wants_read ? POLLIN : 0) | (wants_write ? POLLOUT : 0)),
                   0};
      if (::poll(&probe, 1, 0) > 0) {
        int flags = 0;
        if ((probe.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && wants_read) {
          flags |= CURL_CSELECT_IN;
        }
        if ((probe.revents & (POLLOUT | POLLERR)) != 0 && wants_write) flags |= CURL_CSELECT_OUT;
        if ((probe.revents & POLLERR) != 0) flags |= CURL_CSELECT_ERR;
        if (flags != 0) {
          asio::post(strand_, [weak = weak_from_this(), fd, flags] {
            if (auto self = weak.lock()) self->act(fd, flags);
          });
        }
      }
    }
  }

  void arm(curl_socket_t fd, const std::shared_ptr<Watch>& watch, bool write) {
    (write ? watch->write_armed : watch->read_armed) = true;
    const auto kind =
        write ? asio::posix::descriptor_base::wait_write : asio::posix::descriptor_base::wait_read;
    watch->descriptor.async_wait(kind, [weak = weak_from_this(), held = std::weak_ptr<Watch>(watch),
                                        fd, write](boost::system::error_code ec) {
      auto self = weak.lock();
      auto waited = held.lock();
      if (!self || !waited) return;
      (write ? waited->write_armed : waited->read_armed) = false;
      if (ec == asio::error::operation_aborted) return;
      // A watch replaced under the same descriptor number belongs to another socket.
      const auto it = self->sockets_.find(fd);
      if (it == self->sockets_.end() || it->second != waited) return;
      self->act(fd, ec ? CURL_CSELECT_ERR : (write ? CURL_CSELECT_OUT : CURL_CSELECT_IN));
    });
  }

  void act(curl_socket_t fd, int flags) {
    int running = 0;
    if (curl_multi_socket_action(multi_.get(), fd, flags, &running) != CURLM_OK && added_) {
      // The multi handle gave up (a callback failed): no completion will come for the transfer.
      done_ = true;
      result_ = CURLE_SEND_ERROR;
      finished_.cancel();
      return;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy()) {
        done_ = true;
        result_ = message->data.result;
        finished_.cancel();
      }
    }
    rearm();
  }

  Strand strand_;
  asio::steady_timer wake_;
  asio::steady_timer finished_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> sockets_;
  MultiHandle multi_;
  EasyHandle easy_;
  bool added_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
};

std::string for_url(std::string_view kind, const HttpAddress& address) {
  return fmt::format("{} for url ({})", kind, address.url);
}

bool leaves_tls(const HttpAddress& from, const HttpAddress& to) noexcept {
  return from.scheme == "https" && to.scheme != "https";
}

// The whole request, hop after hop, on the transfer's strand. Everything is taken by value:
// the caller's frame is not touched from here.
// Asio hands a spawned coroutine's value back through a default-constructed slot.
using Outcome = std::optional<Expected<RestResponse>>;

asio::awaitable<Outcome> exchange(Strand strand, RestClientOptions options, HttpAddress address,
                                  RestRequest request, std::string key,
                                  steady_clock::time_point deadline) {
  auto transfer = std::make_shared<Transfer>(std::move(strand));
  if (!transfer->ready()) co_return Error{std::string(kBuilderErrorText)};

  const ProxyEnvironment& proxies = *options.proxy_environment;
  HttpMethod method = request.method;
  std::optional<std::string> body = std::move(request.json_body);

  for (int redirects = 0;; ++redirects) {
    const auto remaining = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    if (remaining <= milliseconds::zero()) co_return Error{for_url(kSendErrorText, address)};

    HeaderList headers;
    Exchange x;
    x.need = request.body_need;
    x.max_body = options.max_body_bytes;
    const Hop hop{address, method, key, body, remaining};
    if (!prepare(transfer->easy(), hop, options.ca_file, proxies, headers, x) ||
        !transfer->watch_socket_closing()) {
      co_return Error{std::string(kBuilderErrorText)};
    }

    const CURLcode code = co_await transfer->perform();
    if (code != CURLE_OK && !x.cut_after_head) {
      if (code == CURLE_URL_MALFORMAT) co_return Error{std::string(kBuilderErrorText)};
      if (!x.head_complete) co_return Error{for_url(kSendErrorText, address)};
      RestResponse response;
      response.status = static_cast<std::uint16_t>(x.status);
      response.content_type = std::move(x.content_type);
      response.body = Error{std::string(kBodyErrorText)};
      co_return response;
    }

    if (is_followed_redirect(x.status) && !x.location.empty()) {
      if (redirects == kMaxRedirects) co_return Error{for_url(kRedirectErrorText, address)};
      auto next = resolve_redirect(address, x.location);
      if (!next || leaves_tls(address, *next)) {
        co_return Error{for_url(kRedirectErrorText, address)};
      }
      // Once the key has been withheld from another origin it stays withheld.
      if (!same_origin(address, *next)) key.clear();
      const bool to_get = x.status == 303 ? method != HttpMethod::Get
                                          : x.status <= 302 && method == HttpMethod::Post;
      if (to_get) {
        method = HttpMethod::Get;
        body.reset();
      }
      address = std::move(*next);
      continue;
    }

    RestResponse response;
    response.status = static_cast<std::uint16_t>(x.status);
    response.content_type = std::move(x.content_type);
    response.body = std::move(x.body);
    co_return response;
  }
}

}  // namespace

RestClient::RestClient(RestClientOptions options) : options_(std::move(options)) {
  if (!options_.proxy_environment) options_.proxy_environment = proxy_environment_from_process();
}

asio::awaitable<Expected<RestResponse>> RestClient::send(RestRequest request) const {
  // The deadline runs from here, not from whenever the transfer gets going.
  const auto deadline = steady_clock::now() + options_.timeout;

  auto parsed = parse_http_address(request.url);
  if (!parsed) co_return std::move(parsed).error();

  // An empty key means no key.
  std::string key = request.api_key.value_or(std::string{});
  if (has_control_character(key)) co_return Error{std::string(kBuilderErrorText)};
  if (!library_ready()) co_return Error{std::string(kBuilderErrorText)};

  // A strand of its own for each request: requests never queue behind one another.
  Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  Outcome outcome = co_await asio::co_spawn(
      strand,
      exchange(strand, options_, std::move(*parsed), std::move(request), std::move(key), deadline),
      asio::use_awaitable);
  co_return std::move(*outcome);
}

Expected<RestClient> build_rest_client(RestClientOptions options) {
  if (!library_ready()) return Error{std::string(kBuilderErrorText)};
  return RestClient(std::move(options));
}

RestRequest with_api_key_header(RestRequest request, std::string key) {
  request.api_key = std::move(key);
  return request;
}

}  // namespace quistral
