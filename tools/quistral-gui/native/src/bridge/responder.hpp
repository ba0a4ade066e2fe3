#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quistral::bridge {

// The one answer to one page command: a JSON result or an error text. Move-only; answering
// twice is ignored (the first answer stands). A Responder that goes away unanswered sends the
// error `dropped_answer_text(command)`, so the page's promise never stays pending.
//
// An answer that reads or changes state which page events also change takes its place among
// those events (`take_place`), under the lock of that state, and reaches the page right there.
//
// resolve, reject, take_place and the destructor may run on any thread; the sinks are responsible
// for carrying the answer to where it belongs.
class Responder {
 public:
  enum class Outcome { Result, Error, Dropped };
  // Receives exactly one call. For Result the text is JSON; for Error and Dropped it is the error
  // text shown to the page. Must not throw.
  using Sink = std::function<void(Outcome outcome, std::string text)>;
  // Reserves a place for the answer among the page's events and returns the sink that fills it,
  // or an empty function when there is no such place (the answer then goes to the page's call
  // directly).
  using Placer = std::function<Sink()>;

  Responder(std::string command, Sink sink, Placer placer = {});
  Responder(Responder&& other) noexcept;
  // An unanswered responder being replaced is dropped first.
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // Answers with a JSON text (for example `null`, `"text"`, `{"a":1}`).
  void resolve(std::string json);
  // Answers with an error text; the page's call fails with exactly this text.
  void reject(std::string error);

  // Takes the answer's place among the page's events now: the answer given later reaches the page
  // after the events emitted before this call and before those emitted after it. Called under the
  // lock of the state the answer reads or changes, right where it reads or changes it. Once
  // only, before the answer; without a place (no page, no placer, or no memory for one) the
  // answer goes to the page's call directly.
  void take_place() noexcept;

  bool answered() const noexcept { return !sink_; }
  const std::string& command() const noexcept { return command_; }

 private:
  void finish(Outcome outcome, std::string text) noexcept;

  std::string command_;
  Sink sink_;
  Placer placer_;
};

// The error a page sees when a command's responder was dropped without an answer.
std::string dropped_answer_text(std::string_view command);

}  // namespace quistral::bridge
