/*
 * Reads and writes chart-pattern alerts and the pattern feed's framed messages through the shared
 * JSON layer, in the same way as the news messages. describe gives each field's key and how an
 * absence is handled. The public functions pass that to json::read, json::read_envelope or
 * json::write.
 */
#include "messages/pattern_message.hpp"

#include "json/envelope.hpp"

namespace quistral {

Expected<PatternServerMessage> parse_pattern_server_message(std::string_view text) {
  // Initialized once on first use, and the language makes that initialization safe across threads.
  // The tags Pattern, Status and Ping carry 0, 1 and 2, matching the order of the alternatives in
  // PatternServerMessage.
  static const json::EnvelopeDesc desc = json::envelope<PatternServerMessage>(
      "PatternServerMessage",
      {
          json::record_variant<PatternServerMessage, 0>("Pattern"),
          json::status_variant<PatternServerMessage, 1>("Status", "PatternServerMessage"),
          json::unit_variant<PatternServerMessage, 2>("Ping", "PatternServerMessage"),
      });
  return json::read_envelope<PatternServerMessage>(text, desc);
}

Expected<PatternAlertMessage> deserialize_pattern_alert_message(std::string_view text) {
  return json::read<PatternAlertMessage>(text);
}

std::string serialize_pattern_alert_message(const PatternAlertMessage& pattern) {
  return json::write(pattern);
}

}  // namespace quistral

namespace quistral::json {

RecordDesc Mapping<PatternAlertMessage>::describe() {
  using R = PatternAlertMessage;
  // stop_loss and target are marked optional, timeframe and notes are marked optional_tail, and
  // every other field carries no marker.
  return record<R>("PatternAlertMessage", {
                                              field<&R::symbol>("symbol"),
                                              field<&R::pattern_type>("pattern_type"),
                                              field<&R::direction>("direction"),
                                              field<&R::entry_price>("entry_price"),
                                              field<&R::stop_loss>("stop_loss", optional),
                                              field<&R::target>("target", optional),
                                              field<&R::tier>("tier"),
                                              field<&R::confidence>("confidence"),
                                              field<&R::timestamp>("timestamp"),
                                              field<&R::timeframe>("timeframe", optional_tail),
                                              field<&R::notes>("notes", optional_tail),
                                          });
}

}  // namespace quistral::json
