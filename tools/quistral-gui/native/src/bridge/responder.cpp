/*
 * Implements the one-time answer handle for a page command. A non-empty `sink_` is the only mark
 * of a pending answer, so every move and every answer clears it with std::exchange. `finish` is
 * the single route to the sink, shared by resolve, reject, move assignment and the destructor.
 * `take_place` may first swap the sink for one the placer supplies.
 */
#include "bridge/responder.hpp"

#include <fmt/format.h>

#include <utility>

namespace quistral::bridge {

Responder::Responder(std::string command, Sink sink, Placer placer)
    : command_(std::move(command)), sink_(std::move(sink)), placer_(std::move(placer)) {}

// The source is left with no sink and no placer, so its destructor sends nothing.
Responder::Responder(Responder&& other) noexcept
    : command_(std::move(other.command_)),
      sink_(std::exchange(other.sink_, nullptr)),
      placer_(std::exchange(other.placer_, nullptr)) {}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    // Dropped under its own command name, before `command_` is overwritten by the incoming one.
    if (sink_) finish(Outcome::Dropped, dropped_answer_text(command_));
    command_ = std::move(other.command_);
    sink_ = std::exchange(other.sink_, nullptr);
    placer_ = std::exchange(other.placer_, nullptr);
  }
  return *this;
}

Responder::~Responder() {
  if (sink_) finish(Outcome::Dropped, dropped_answer_text(command_));
}

void Responder::resolve(std::string json) {
  finish(Outcome::Result, std::move(json));
}

void Responder::take_place() noexcept {
  // The placer is cleared first, so a second call does nothing. An empty Sink from the placer
  // keeps the direct sink.
  Placer placer = std::exchange(placer_, nullptr);
  if (!sink_ || !placer) return;
  try {
    if (Sink placed = placer()) sink_ = std::move(placed);
  } catch (...) {
    // No memory for a place: the answer goes to the call directly.
  }
}

void Responder::reject(std::string error) {
  finish(Outcome::Error, std::move(error));
}

void Responder::finish(Outcome outcome, std::string text) noexcept {
  // Clearing the sink before calling it makes any later or reentrant answer find nothing, so the
  // first answer stands.
  Sink sink = std::exchange(sink_, nullptr);
  placer_ = nullptr;
  if (!sink) return;
  try {
    sink(outcome, std::move(text));
  } catch (...) {
    // The sink's contract is not to throw; an answer lost here cannot be reported anywhere.
  }
}

std::string dropped_answer_text(std::string_view command) {
  try {
    return fmt::format("command {} ended without an answer", command);
  } catch (...) {
    return "command ended without an answer";
  }
}

}  // namespace quistral::bridge
