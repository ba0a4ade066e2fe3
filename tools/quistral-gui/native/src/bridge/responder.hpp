#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace quistral::bridge {

// The one answer to one page command: a JSON result or an error text. Move-only; answering
// twice is ignored (the first answer stands). A Responder that goes away unanswered sends the
// error `dropped_answer_text(command)`, so the page's promise never stays pending.
//
// resolve, reject and the destructor may run on any thread; the sink given to the constructor
// is responsible for carrying the answer to where it belongs.
class Responder {
 public:
  enum class Outcome { Result, Error, Dropped };
  // Receives exactly one call. For Result the text is JSON and `order` the number of the change
  // of native state the answer reflects (0: none, see `resolve`); for Error and Dropped the text
  // is the error text shown to the page. Must not throw.
  using Sink = std::function<void(Outcome outcome, std::string text, std::uint64_t order)>;

  Responder(std::string command, Sink sink);
  Responder(Responder&& other) noexcept;
  // An unanswered responder being replaced is dropped first.
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // Answers with a JSON text (for example `null`, `"text"`, `{"a":1}`). An answer that read state
  // which events also change gives the number of the latest change it saw as `order`: it goes
  // to the page beside the result, and the page applies only events of later changes on top.
  void resolve(std::string json, std::uint64_t order = 0);
  // Answers with an error text; the page's call fails with exactly this text.
  void reject(std::string error);

  bool answered() const noexcept { return !sink_; }
  const std::string& command() const noexcept { return command_; }

 private:
  void finish(Outcome outcome, std::string text, std::uint64_t order = 0) noexcept;

  std::string command_;
  Sink sink_;
};

// The error a page sees when a command's responder was dropped without an answer.
std::string dropped_answer_text(std::string_view command);

}  // namespace quistral::bridge
