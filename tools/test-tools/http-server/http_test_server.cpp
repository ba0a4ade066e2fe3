/*
 * Runs the Python loopback HTTP server as a child process and drives it through a line protocol
 * over two pipes: each command is one JSON line written to its stdin and each reply one JSON line
 * read from its stdout. The constructor spawns it and reads its greeting listing the listener
 * ports; route, requests and reset then each make one call. Replies are matched to commands only
 * by their order, through the shared pending_ buffer. Closing the child's stdin in the destructor
 * ends it, and the process is then reaped.
 */
#include "http_test_server.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <stdexcept>

#include <boost/json.hpp>

// Declared for posix_spawn, which hands this process's environment to the child.
extern char** environ;

namespace quistral::test {

namespace json = boost::json;

namespace {

// ASCII case-insensitive comparison for header names; differing lengths fail before any character
// is compared.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Expects an array of two-element string arrays such as [["Host","x"]]; boost.json throws on any
// other shape.
std::vector<std::pair<std::string, std::string>> pairs_from(const json::value& v) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& item : v.as_array()) {
    const auto& pair = item.as_array();
    out.emplace_back(json::value_to<std::string>(pair.at(0)),
                     json::value_to<std::string>(pair.at(1)));
  }
  return out;
}

std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Each full 3-byte group becomes 4 digits; the tail is padded, so "ab" skips the loop and
  // becomes "YWI=", and a single leftover byte gives two digits and "==".
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kDigits[(v >> shift) & 63];
  }
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

std::size_t RecordedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      headers.begin(), headers.end(), [&](const auto& h) { return same_name(h.first, name); }));
}

// Returns the first value of a repeated header; header_count tells whether there were more.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

std::string http_test_server_script() {
  return QUISTRAL_HTTP_TEST_SERVER_SCRIPT;
}

HttpTestServer::HttpTestServer(Options options) {
  int in[2], out[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 actions give the child its
  // own copies as stdin and stdout.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<std::string> args = {"/usr/bin/python3", http_test_server_script()};
  if (options.with_certificates) {
    args.push_back("--certs");
    args.push_back(QUISTRAL_TEST_CERTS_DIR);
  }
  if (options.canned) args.push_back("--canned");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes the child's ends so the child sees end of input only when to_child_ is
  // closed, and read in call fails once the child exits.
  close(in[0]);
  close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
  if (spawned != 0) throw std::runtime_error("could not start the HTTP test server");
  pid_ = pid;

  // An empty line writes nothing, so this call only reads the greeting, whose "ports" object maps
  // listener names to port numbers.
  const json::value hello = json::parse(call(""));
  for (const auto& [name, port] : hello.at("ports").as_object()) {
    ports_.emplace_back(std::string(name), static_cast<std::uint16_t>(port.as_int64()));
  }
}

HttpTestServer::~HttpTestServer() {
  if (to_child_ >= 0) close(to_child_);  // the end of its input stops the server
  // pid_ is set only after a successful spawn, so waitpid is reached only for a started child and
  // blocks until it exits.
  if (pid_ > 0) {
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (from_child_ >= 0) close(from_child_);
}

std::string HttpTestServer::call(const std::string& line) {
  if (!line.empty()) {
    const std::string framed = line + "\n";
    std::size_t sent = 0;
    while (sent < framed.size()) {
      const ssize_t n = write(to_child_, framed.data() + sent, framed.size() - sent);
      // EINTR retries; any other failed or zero-length write means the child's input is gone.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("HTTP test server input closed");
      sent += static_cast<std::size_t>(n);
    }
  }
  for (;;) {
    // A read can return part of a reply or several replies, so bytes past the first newline stay
    // in pending_ for the next call.
    const auto newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string reply = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return reply;
    }
    char buffer[65536];
    const ssize_t n = read(from_child_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("HTTP test server ended");
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::uint16_t HttpTestServer::port(std::string_view listener) const {
  for (const auto& [name, port] : ports_) {
    if (name == listener) return port;
  }
  throw std::invalid_argument("no such listener: " + std::string(listener));
}

std::string HttpTestServer::url(std::string_view listener, std::string_view path_and_query) const {
  // TLS follows from the name alone: "https", "https-selfsigned" and "https-wrongname" get https,
  // every other listener http.
  const bool tls = listener.starts_with("https");
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port(listener)) +
         std::string(path_and_query);
}

void HttpTestServer::route(const HttpRoute& route) {
  json::object command;
  command["op"] = "route";
  command["method"] = route.method;
  command["path"] = route.path;
  command["prefix"] = route.prefix;
  command["status"] = route.status;
  if (!route.reason.empty()) command["reason"] = route.reason;
  json::array headers;
  for (const auto& [name, value] : route.headers) headers.push_back(json::array{name, value});
  command["headers"] = std::move(headers);
  // Base64 lets arbitrary body bytes travel inside a JSON string.
  command["body_b64"] = base64(route.body);
  command["repeat"] = route.repeat;
  command["chunked"] = route.chunked;
  command["delay_ms"] = route.delay_ms;
  command["stall"] = route.stall;
  const json::value reply = json::parse(call(json::serialize(command)));
  // A reply without an "ok" key is a refusal, and its text becomes the exception message.
  if (!reply.as_object().contains("ok")) throw std::runtime_error(json::serialize(reply));
}

std::vector<RecordedRequest> HttpTestServer::requests() {
  const json::value reply = json::parse(call(R"({"op":"requests"})"));
  std::vector<RecordedRequest> out;
  for (const auto& item : reply.at("requests").as_array()) {
    RecordedRequest r;
    r.listener = json::value_to<std::string>(item.at("listener"));
    r.method = json::value_to<std::string>(item.at("method"));
    r.target = json::value_to<std::string>(item.at("target"));
    r.headers = pairs_from(item.at("headers"));
    r.body = json::value_to<std::string>(item.at("body"));
    out.push_back(std::move(r));
  }
  return out;
}

// The reply is read and discarded to keep commands and replies in step for the next call.
void HttpTestServer::reset() {
  (void)call(R"({"op":"reset"})");
}

}  // namespace quistral::test
