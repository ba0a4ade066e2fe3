// Reads arbitrary bytes as one alert feed message; what reads must survive a round trip, what the
// direct reader takes must be what the builder reads, and an alert must be written alike by both
// roads of the compact writer.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/direct_reader.hpp"
#include "records/server_message.hpp"
#include "round_trip.hpp"

namespace {

std::string written(const quistral::ServerMessage& message) {
  return std::visit(
      [](const auto& content) -> std::string {
        using T = std::decay_t<decltype(content)>;
        if constexpr (std::is_same_v<T, quistral::FeedPing>) {
          return "ping";
        } else {
          return quistral::json::write(content);
        }
      },
      message);
}

void check_direct_road(std::string_view text) {
  const auto& desc = quistral::server_message_envelope();
  quistral::ServerMessage direct;
  if (!quistral::json::detail::read_envelope_directly(text, desc, &direct)) return;
  quistral::ServerMessage built;
  auto read = quistral::json::detail::read_envelope_with_builder(text, desc, &built);
  if (!read || direct.index() != built.index() || written(direct) != written(built)) std::abort();
}

// The compact writer writes a record of scalars and text lists member by member; a description of
// the same fields made without a sample record takes the general road, which must give the same
// text.
void check_direct_write(const quistral::AlertRow& row) {
  namespace json = quistral::json;
  static const json::RecordDesc general =
      json::make_record("AlertRow", json::Mapping<quistral::AlertRow>::describe().fields);
  static const json::ValueOps general_ops = [] {
    json::ValueOps ops;
    ops.kind = json::Kind::record;
    ops.record = []() -> const json::RecordDesc& { return general; };
    return ops;
  }();
  std::string expected;
  json::detail::write_compact(expected, general_ops, &row);
  if (quistral::serialize_alert_row(row) != expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_direct_road(text);
  auto message = quistral::parse_server_message(text);
  if (!message) return 0;
  if (const auto* row = std::get_if<quistral::AlertRow>(&*message)) {
    check_direct_write(*row);
    quistral::fuzz::check_round_trip(*row, quistral::deserialize_alert_row,
                                     quistral::serialize_alert_row);
  } else if (const auto* context = std::get_if<quistral::NewsContext>(&*message)) {
    quistral::fuzz::check_round_trip(*context, quistral::deserialize_news_context,
                                     quistral::serialize_news_context);
  }
  return 0;
}
