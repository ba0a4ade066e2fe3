#include "bridge/responder.hpp"

#include <fmt/format.h>

#include <utility>

namespace quistral::bridge {

Responder::Responder(std::string command, Sink sink)
    : command_(std::move(command)), sink_(std::move(sink)) {}

Responder::Responder(Responder&& other) noexcept
    : command_(std::move(other.command_)), sink_(std::exchange(other.sink_, nullptr)) {}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (sink_) finish(Outcome::Dropped, dropped_answer_text(command_));
    command_ = std::move(other.command_);
    sink_ = std::exchange(other.sink_, nullptr);
  }
  return *this;
}

Responder::~Responder() {
  if (sink_) finish(Outcome::Dropped, dropped_answer_text(command_));
}

void Responder::resolve(std::string json, std::uint64_t order) {
  finish(Outcome::Result, std::move(json), order);
}

void Responder::reject(std::string error) {
  finish(Outcome::Error, std::move(error));
}

void Responder::finish(Outcome outcome, std::string text, std::uint64_t order) noexcept {
  Sink sink = std::exchange(sink_, nullptr);
  if (!sink) return;
  try {
    sink(outcome, std::move(text), order);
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
