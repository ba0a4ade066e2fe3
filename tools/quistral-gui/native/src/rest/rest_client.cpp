// The one file that speaks to libcurl. One easy handle per request, reused only for that
// request's own redirects, which are followed here rather than by libcurl: libcurl would pass
// the API key header on to any host a redirect names.
#include "rest/rest_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "rest/ascii.hpp"
#include "rest/http_address.hpp"

namespace quistral {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

struct EasyDeleter {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct HeaderListDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

bool library_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

bool has_control_character(std::string_view text) noexcept {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

bool is_followed_redirect(long status) noexcept {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What the callbacks learn of one exchange (one hop of a request).
struct Exchange {
  BodyNeed need = BodyNeed::OnSuccess;
  long status = 0;
  std::string location;
  std::string content_type;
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
    }
    return length;
  } catch (...) {
    return 0;
  }
}

size_t on_body_bytes(char* data, size_t size, size_t count, void* user) noexcept {
  auto& x = *static_cast<Exchange*>(user);
  const size_t length = size * count;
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

std::string for_url(std::string_view kind, const HttpAddress& address) {
  return fmt::format("{} for url ({})", kind, address.url);
}

}  // namespace

RestClient::RestClient(std::chrono::milliseconds timeout, std::string ca_file,
                       ProxyEnvironment proxies)
    : timeout_(timeout), ca_file_(std::move(ca_file)), proxies_(std::move(proxies)) {}

Expected<RestResponse> RestClient::send(const RestRequest& request) const {
  const auto deadline = steady_clock::now() + timeout_;

  auto parsed = parse_http_address(request.url);
  if (!parsed) return std::move(parsed).error();
  HttpAddress address = std::move(*parsed);

  // An empty key means no key.
  std::string key = request.api_key.value_or(std::string{});
  if (has_control_character(key)) return Error{std::string(kBuilderErrorText)};

  if (!library_ready()) return Error{std::string(kBuilderErrorText)};
  EasyHandle easy(curl_easy_init());
  if (!easy) return Error{std::string(kBuilderErrorText)};

  HttpMethod method = request.method;
  std::optional<std::string> body = request.json_body;

  for (int redirects = 0;; ++redirects) {
    const auto remaining = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    if (remaining <= milliseconds::zero()) return Error{for_url(kSendErrorText, address)};

    CURL* h = easy.get();
    HeaderList headers;
    Exchange x;
    x.need = request.body_need;
    const Hop hop{address, method, key, body, remaining};
    if (!prepare(h, hop, ca_file_, proxies_, headers, x)) {
      return Error{std::string(kBuilderErrorText)};
    }

    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK && !x.cut_after_head) {
      if (code == CURLE_URL_MALFORMAT) return Error{std::string(kBuilderErrorText)};
      if (!x.head_complete) return Error{for_url(kSendErrorText, address)};
      RestResponse response;
      response.status = static_cast<std::uint16_t>(x.status);
      response.content_type = std::move(x.content_type);
      response.body = Error{std::string(kBodyErrorText)};
      return response;
    }

    if (is_followed_redirect(x.status) && !x.location.empty()) {
      if (redirects == kMaxRedirects) return Error{for_url(kRedirectErrorText, address)};
      auto next = resolve_redirect(address, x.location);
      if (!next) return Error{for_url(kRedirectErrorText, address)};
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
    return response;
  }
}

Expected<RestClient> build_rest_client(RestClientOptions options) {
  if (!library_ready()) return Error{std::string(kBuilderErrorText)};
  ProxyEnvironment proxies = options.proxy_environment ? std::move(*options.proxy_environment)
                                                       : proxy_environment_from_process();
  return RestClient(options.timeout, std::move(options.ca_file), std::move(proxies));
}

RestRequest with_api_key_header(RestRequest request, std::string key) {
  request.api_key = std::move(key);
  return request;
}

}  // namespace quistral
