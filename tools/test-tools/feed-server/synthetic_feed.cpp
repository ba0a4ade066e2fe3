/*
 * Builds the demo's alert, article and pattern envelopes as JSON text from fixed tables, every
 * field chosen by modular arithmetic on n, so the same n always yields the same values apart from
 * the timestamps, which now_utc takes from the wall clock.
 */
#include "synthetic_feed.hpp"

#include <chrono>
#include <ctime>
#include <iterator>

#include <fmt/format.h>

namespace quistral::testing {
namespace {
struct AlertKind {
  const char* name;
  const char* code;
  const char* display;
};
constexpr AlertKind kKinds[] = {
    {"hod_break", "H", "HOD Break"},         {"lod_break", "L", "LOD Break"},
    {"volume_acceleration", "V", "Volume Accel"}, {"top_reversal", "T", "Top Reversal"},
    {"bottom_reversal", "B", "Bottom Reversal"}, {"squeeze", "S", "Squeeze"},
    {"micro_squeeze", "M", "Micro Squeeze"}};
constexpr const char* kSymbols[] = {"ABCD", "QNTM", "VRTX", "LUMO", "NOVA", "PXLR", "ZETA", "KRYO"};
constexpr const char* kSectors[] = {"Technology", "Healthcare", "Energy", "Financials"};
constexpr const char* kCountries[] = {"US", "CA", "GB", "IL", "CN"};

// ISO-8601 UTC with millisecond precision and a trailing Z; time_t drops the fraction, so the
// milliseconds come from the epoch count modulo 1000.
std::string now_utc() {
  const auto now = std::chrono::system_clock::now();
  const auto t = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

}  // namespace

std::string synthetic_alert(unsigned n) {
  // Traced for n = 0: kind hod_break, symbol ABCD, tier A, price 1.00, move -5.0 percent,
  // move_amount -0.05, volume 100000 shown as 0.1M, recommendation TAKE.
  const auto& kind = kKinds[n % std::size(kKinds)];
  // Multiplying by 7, which shares no factor with the 8 symbols, still visits every symbol once in
  // each run of 8 alerts while pairing them differently with the 7 kinds.
  const char* symbol = kSymbols[(n * 7) % std::size(kSymbols)];
  // Over each five alerts the tier is A once, B twice and C twice.
  const char tier = "ABCBC"[n % 5];
  // Price spans 1.00 to 19.99 and move -5.0 to 34.9 percent; n = 3 gives 1 + 111 / 100 = 2.11 and
  // 39 / 10 - 5 = -1.1.
  const double price = 1.0 + (n * 37 % 1900) / 100.0;
  const double move = ((n * 13) % 400) / 10.0 - 5.0;
  const long volume = 100000 + static_cast<long>(n * 7919 % 9000000);
  return fmt::format(
      R"({{"type":"Alert","data":{{"timestamp":"{}","symbol":"{}","alert_type":"{}",)"
      R"("alert_type_code":"{}","alert_type_display":"{}","price":{:.2f},"move_amount":{:.2f},)"
      R"("move_percent":{:.1f},"volume":{},"volume_display":"{:.1f}M","volume_ratio":{:.1f},)"
      R"("tier":"{}","tier_display":"{}","details":"synthetic alert #{}","country":"{}",)"
      R"("float_display":"{:.1f}M","float_shares":{},"company_name":"{} Corp","sector":"{}",)"
      R"("data_source":"demo","recommendation":"{}","confidence_score":{:.2f},)"
      R"("reasoning":["synthetic"]}}}})",
      now_utc(), symbol, kind.name, kind.code, kind.display, price, price * move / 100.0, move,
      volume, static_cast<double>(volume) / 1e6, 1.0 + (n % 30) / 3.0, tier, tier, n,
      kCountries[n % std::size(kCountries)], 2.0 + (n % 50), 2000000 + n % 50 * 1000000, symbol,
      kSectors[n % std::size(kSectors)], n % 3 == 0 ? "TAKE" : (n % 3 == 1 ? "CAUTION" : "PASS"),
      0.5 + (n % 50) / 100.0);
}

std::string synthetic_article(unsigned n) {
  // The two now_utc calls below are separate, so timestamp and created_at can differ by a
  // millisecond.
  const char* symbol = kSymbols[n % std::size(kSymbols)];
  return fmt::format(
      R"({{"type":"Article","data":{{"article_id":"demo-{}","source":"demo","symbols":["{}"],)"
      R"("headline":"{} announces synthetic news item {}","summary":"A demo article.",)"
      R"("url":null,"author":"Demo Desk","timestamp":"{}","created_at":"{}"}}}})",
      n, symbol, symbol, n, now_utc(), now_utc());
}

std::string synthetic_pattern(unsigned n) {
  const char* symbol = kSymbols[(n * 3) % std::size(kSymbols)];
  // Entry runs from 2.00 to 9.99, with the stop 5 percent below and the target 10 percent above;
  // odd n gives a long bull_flag, even n a short double_bottom.
  const double entry = 2.0 + (n * 17 % 800) / 100.0;
  return fmt::format(
      R"({{"type":"Pattern","data":{{"symbol":"{}","pattern_type":"{}","direction":"{}",)"
      R"("entry_price":{:.2f},"stop_loss":{:.2f},"target":{:.2f},"tier":"{}","confidence":{:.2f},)"
      R"("timestamp":"{}","timeframe":"5m","notes":null}}}})",
      symbol, n % 2 ? "bull_flag" : "double_bottom", n % 2 ? "long" : "short", entry, entry * 0.95,
      entry * 1.1, "ABC"[n % 3], 0.6 + (n % 40) / 100.0, now_utc());
}

}  // namespace quistral::testing
