// Cost of the record mapping beside the bare JSON syntax parse of the same text.
#include <benchmark/benchmark.h>

#include <boost/json/basic_parser_impl.hpp>

#include <time.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "records/server_message.hpp"

namespace {

// A full alert envelope of about 1.5 KB.
const std::string& alert_message() {
  static const std::string text =
      R"({"type":"Alert","data":{"timestamp":"2026-02-26T14:30:05.123Z","bar_timestamp":"2026-02-26T14:30:00Z",)"
      R"("symbol":"ABCD","alert_type":"micro_squeeze","alert_type_code":"M","alert_type_display":"Micro Squeeze",)"
      R"("price":12.34,"move_amount":0.56,"move_percent":4.75,"volume":12345678,"volume_display":"12.3M",)"
      R"("volume_ratio":3.25,"tier":"A","tier_display":"A","details":"Broke the high of day on rising volume with )"
      R"(strong tape and a clean consolidation beforehand","country":"US","float_display":"8.5M",)"
      R"("float_shares":8500000,"short_percent":12.5,"reverse_split_date":"2025-01-02T00:00:00Z",)"
      R"("market_cap_display":"$2.5B","company_name":"Example Semiconductor Holdings Incorporated",)"
      R"("sector":"Technology","industry":"Semiconductors","data_source":"realtime","recommendation":"TAKE",)"
      R"("confidence_score":0.87,"historical_win_rate":0.61,"sample_size":412,"reasoning":["Volume 3.2x average",)"
      R"("Clean break of resistance","Sector strength","Low float with high short interest",)"
      R"("Above VWAP since the open"],"reversal_signals":["rsi_divergence","volume_climax"],)"
      R"("breaking_news_keywords":["fda","approval","phase 3"],"has_breaking_news":true,"news_sentiment":0.72,)"
      R"("latest_news_ts":"2026-02-26T14:25:00Z","news_headline":"Example Semiconductor wins approval for its )"
      R"(new line of chips after a long review","subscription_type":"pro","break_count":3,)"
      R"("acceleration_ratio":1.85,"break_velocity":0.42,"move_from_close":6.3,)"
      R"("server_meta":{"region":"us-east","shard":12,"tags":["a","b","c"],"trace":"0f8e7d6c5b4a39281706f5e4d3c2b1a0"}}})";
  return text;
}

struct NullHandler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  using ec = boost::system::error_code;
  using sv = boost::json::string_view;
  bool on_document_begin(ec&) { return true; }
  bool on_document_end(ec&) { return true; }
  bool on_object_begin(ec&) { return true; }
  bool on_object_end(std::size_t, ec&) { return true; }
  bool on_array_begin(ec&) { return true; }
  bool on_array_end(std::size_t, ec&) { return true; }
  bool on_key_part(sv, std::size_t, ec&) { return true; }
  bool on_key(sv, std::size_t, ec&) { return true; }
  bool on_string_part(sv, std::size_t, ec&) { return true; }
  bool on_string(sv, std::size_t, ec&) { return true; }
  bool on_number_part(sv, ec&) { return true; }
  bool on_int64(std::int64_t, sv, ec&) { return true; }
  bool on_uint64(std::uint64_t, sv, ec&) { return true; }
  bool on_double(double, sv, ec&) { return true; }
  bool on_bool(bool, ec&) { return true; }
  bool on_null(ec&) { return true; }
  bool on_comment_part(sv, ec&) { return true; }
  bool on_comment(sv, ec&) { return true; }
};

void parse_syntax(const std::string& text) {
  boost::json::basic_parser<NullHandler> parser{boost::json::parse_options{}};
  boost::system::error_code ec;
  auto n = parser.write_some(false, text.data(), text.size(), ec);
  benchmark::DoNotOptimize(n);
}

void syntax_only(benchmark::State& state, const std::string& text) {
  for (auto _ : state) parse_syntax(text);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_AlertEnvelopeSyntaxOnly(benchmark::State& state) {
  syntax_only(state, alert_message());
}
BENCHMARK(BM_AlertEnvelopeSyntaxOnly);

void BM_AlertEnvelopeRead(benchmark::State& state) {
  const std::string& text = alert_message();
  for (auto _ : state) {
    auto m = quistral::parse_server_message(text);
    if (!m) state.SkipWithError(m.error().message.c_str());
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_AlertEnvelopeRead);

const std::string& written_row() {
  static const std::string text = [] {
    auto m = quistral::parse_server_message(alert_message());
    return quistral::serialize_alert_row(std::get<quistral::AlertRow>(*m));
  }();
  return text;
}

void BM_AlertRowSyntaxOnly(benchmark::State& state) {
  syntax_only(state, written_row());
}
BENCHMARK(BM_AlertRowSyntaxOnly);

void BM_AlertRowWrite(benchmark::State& state) {
  auto m = quistral::parse_server_message(alert_message());
  const quistral::AlertRow row = std::get<quistral::AlertRow>(*m);
  for (auto _ : state) {
    std::string text = quistral::serialize_alert_row(row);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * written_row().size()));
}
BENCHMARK(BM_AlertRowWrite);

// The mapping and the bare parse timed in alternation within one run, in batches, so that load
// on a shared machine falls on both alike; "ratio" is mapping time over parse time.
template <typename Map>
void ratio_to_parse(benchmark::State& state, const std::string& parsed_text, Map map) {
  using Clock = std::chrono::steady_clock;
  constexpr int kBatch = 32;
  Clock::duration parse{};
  Clock::duration mapping{};
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) parse_syntax(parsed_text);
    const auto middle = Clock::now();
    for (int i = 0; i < kBatch; ++i) map();
    const auto end = Clock::now();
    parse += middle - start;
    mapping += end - middle;
  }
  state.counters["ratio"] =
      static_cast<double>(mapping.count()) / static_cast<double>(parse.count());
}

void BM_AlertEnvelopeReadToParseRatio(benchmark::State& state) {
  const std::string& text = alert_message();
  ratio_to_parse(state, text, [&text] {
    auto m = quistral::parse_server_message(text);
    benchmark::DoNotOptimize(m);
  });
}
BENCHMARK(BM_AlertEnvelopeReadToParseRatio);

// The same in a zone with daylight time, where the C library's local time is at its dearest.
void BM_AlertEnvelopeReadToParseRatioNewYork(benchmark::State& state) {
  const char* saved = std::getenv("TZ");
  const std::string previous = saved ? saved : "";
  setenv("TZ", "America/New_York", 1);
  tzset();
  BM_AlertEnvelopeReadToParseRatio(state);
  if (saved) {
    setenv("TZ", previous.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}
BENCHMARK(BM_AlertEnvelopeReadToParseRatioNewYork);

void BM_AlertRowWriteToParseRatio(benchmark::State& state) {
  auto m = quistral::parse_server_message(alert_message());
  const quistral::AlertRow row = std::get<quistral::AlertRow>(*m);
  ratio_to_parse(state, written_row(), [&row] {
    std::string text = quistral::serialize_alert_row(row);
    benchmark::DoNotOptimize(text);
  });
}
BENCHMARK(BM_AlertRowWriteToParseRatio);

}  // namespace

BENCHMARK_MAIN();
