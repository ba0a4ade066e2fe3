// Standalone loopback alert feed over QUIC for demos: answers the authentication line, then sends
// each line of a file as one message stream, paced, and keeps the connection alive with pings.
//
//   quistral-quic-server --cert good.pem --key good.key [--host 127.0.0.1] [--port 4433]
//                        [--messages alerts.jsonl] [--interval-ms 1000] [--reply TEXT]
//                        [--alpn sorrendal-alerts]

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "quic_test_server.hpp"

namespace {

// Prints the accepted options and returns exit status 2, which main returns for any bad or missing
// argument.
int usage() {
  std::cerr << "usage: quistral-quic-server --cert FILE --key FILE [--host ADDR] [--port N]\n"
               "         [--messages FILE] [--interval-ms N] [--reply TEXT] [--alpn NAME]\n";
  return 2;
}

// Appends one SendStreams action holding a single stream whose bytes are the JSON text with its
// 4-byte length prefix, so each message travels on its own stream.
void add_message(std::vector<quistral::test::Action>& script, const std::string& json) {
  quistral::test::SendStreams send;
  send.streams.push_back(quistral::test::frame(json));
  script.emplace_back(std::in_place_type<quistral::test::SendStreams>, std::move(send));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quistral::test;
  QuicTestServerOptions options;
  std::string messages_file;
  std::string reply = R"({"status":"ok"})";
  long interval_ms = 1000;
  // Every option takes a value, so i skips past the value after each name.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A name with nothing after it, as the last argument, ends with the usage message.
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--cert") {
      options.cert_file = value;
    } else if (arg == "--key") {
      options.key_file = value;
    } else if (arg == "--host") {
      options.host = value;
    } else if (arg == "--port") {
      options.port = static_cast<std::uint16_t>(std::stoul(value));
    } else if (arg == "--messages") {
      messages_file = value;
    } else if (arg == "--interval-ms") {
      interval_ms = std::stol(value);
    } else if (arg == "--reply") {
      reply = value;
    } else if (arg == "--alpn") {
      options.alpn = value;
    } else {
      return usage();
    }
  }
  // The certificate and the key are the only required options; every other setting keeps its
  // default.
  if (options.cert_file.empty() || options.key_file.empty()) return usage();

  // Every connection replays this script in order: it waits for the client's first
  // newline-terminated control line, answers it, sends one stream per message line with the
  // interval after each, and then sends the pings.
  std::vector<Action> script;
  script.emplace_back(std::in_place_type<AwaitAuthLine>);
  // The false fin flag leaves the control stream open after the reply.
  script.emplace_back(std::in_place_type<SendControl>, SendControl{reply + "\n", false});
  if (!messages_file.empty()) {
    std::ifstream in(messages_file);
    if (!in) {
      std::cerr << "cannot read " << messages_file << "\n";
      return 1;
    }
    for (std::string line; std::getline(in, line);) {
      // Blank lines are skipped, so no empty message and no extra pause are queued.
      if (line.empty()) continue;
      add_message(script, line);
      script.emplace_back(std::in_place_type<Sleep>, std::chrono::milliseconds(interval_ms));
    }
  }
  // An hour of pings every ten seconds keeps an idle demo connection open.
  for (int i = 0; i < 360; ++i) {
    script.emplace_back(std::in_place_type<Sleep>, std::chrono::seconds(10));
    add_message(script, R"({"type":"Ping"})");
  }
  options.script = std::move(script);

  // SIGINT and SIGTERM are blocked before the server starts its thread, so that thread inherits
  // the mask and sigwait below receives the signal instead of the default action ending the
  // process.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    // Constructing the server binds the socket and starts serving; leaving this scope after a
    // signal runs its destructor, which stops the loop and joins the thread.
    QuicTestServer server(std::move(options));
    std::cout << "QUIC alert test server listening on " << server.url() << std::endl;
    int signal = 0;
    sigwait(&signals, &signal);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
