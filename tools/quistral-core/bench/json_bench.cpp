// Cost of the record mapping beside the bare JSON syntax parse of the same text, on a varied
// corpus of alert envelopes: every alert carries seconds of its own, optional fields come
// present, absent or null, texts and lists vary in length, numbers come short or at full
// precision, some alerts carry keys the record does not know, and each envelope lists its keys
// in an order of its own. Reading is timed against a bare boost::json::basic_parser run with a
// handler that does nothing; writing rows against the same bare parse of the text written.
//
// Each round times the mapping and its bare reference in alternation over the whole corpus, in
// thread CPU time, so that load on a shared machine falls on both alike; a round gives one ratio
// and the median and range over the rounds are printed. Every section runs in the zone the
// process starts in and again in America/New_York, a zone with daylight time.
//
//   bench_json [rounds=7] [passes=6] [alerts=2400]
//
// With BENCH_JSON_ONLY set to parse, read, builder, write or parse-written, only that side runs
// (`passes` times over the corpus, in the starting zone), so that a profiler such as callgrind
// sees it alone.
#include <boost/json/basic_parser_impl.hpp>

#include <time.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "json/envelope.hpp"
#include "records/server_message.hpp"

namespace {

using quistral::AlertRow;

std::int64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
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

// Keeps the compiler from dropping work whose result is otherwise unused. The timed sides are kept
// out of line so that a profiler can count each alone.
volatile std::size_t sink = 0;

[[gnu::noinline]] void bare_parse(const std::string& text) {
  boost::json::basic_parser<NullHandler> parser{boost::json::parse_options{}};
  boost::system::error_code ec;
  const std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
  if (ec || n != text.size()) {
    fmt::print(stderr, "bare parse failed: {}\n", ec.message());
    std::exit(1);
  }
  sink = sink + n;
}

[[gnu::noinline]] void read_mapped(const std::string& text) {
  auto m = quistral::parse_server_message(text);
  if (!m || m->index() != 0) {
    fmt::print(stderr, "mapping failed: {}\n{}\n", m ? "not an alert" : m.error().message, text);
    std::exit(1);
  }
  sink = sink + std::get<0>(*m).symbol.size();
}

[[gnu::noinline]] void read_with_builder(const std::string& text) {
  quistral::ServerMessage m;
  auto r = quistral::json::detail::read_envelope_with_builder(
      text, quistral::server_message_envelope(), &m);
  if (!r) {
    fmt::print(stderr, "builder failed: {}\n", r.error().message);
    std::exit(1);
  }
  sink = sink + std::get<0>(m).symbol.size();
}

[[gnu::noinline]] void write_row(const AlertRow& row) {
  const std::string text = quistral::serialize_alert_row(row);
  sink = sink + text.size();
}

// The alert corpus. Deterministic: the engine's output is fixed by the standard, and every draw
// below uses it directly.
class CorpusMaker {
 public:
  std::vector<std::string> make(std::size_t count) {
    std::vector<std::string> texts;
    texts.reserve(count);
    for (std::size_t i = 0; i < count; ++i) texts.push_back(envelope(i));
    return texts;
  }

 private:
  using Member = std::pair<std::string, std::string>;

  std::uint64_t below(std::uint64_t n) { return rng_() % n; }
  bool chance(unsigned percent) { return below(100) < percent; }
  template <typename T, std::size_t N>
  const T& pick(const std::array<T, N>& items) {
    return items[below(N)];
  }

  static std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + '"';
  }

  // As the feed's servers write floats: the shortest text that reads back, with ".0" on whole
  // values.
  static std::string number(double v) {
    std::string s = fmt::format("{}", v);
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
  }

  // A value with `places` decimals, or now and then one computed at full precision.
  std::string decimal(double low, double high, int places) {
    const double v = low + (high - low) * static_cast<double>(below(1'000'000)) / 1e6;
    if (chance(30)) return number(v * (1 + static_cast<double>(below(1000)) * 1e-7));
    const double scale = std::pow(10.0, places);
    return number(std::round(v * scale) / scale);
  }

  static std::string shares(std::uint64_t n) {
    if (n >= 1'000'000'000) return fmt::format("{:.1f}B", static_cast<double>(n) / 1e9);
    if (n >= 1'000'000) return fmt::format("{:.1f}M", static_cast<double>(n) / 1e6);
    return fmt::format("{:.1f}K", static_cast<double>(n) / 1e3);
  }

  std::string date_time(std::int64_t seconds) {
    std::uint32_t nanos = 0;
    std::int32_t offset = 0;
    const auto form = below(100);
    if (form < 55) {
      nanos = static_cast<std::uint32_t>(below(1000)) * 1'000'000;
    } else if (form < 70) {
      nanos = static_cast<std::uint32_t>(below(1'000'000)) * 1000;
    } else if (form < 90) {
      nanos = 0;
    } else {
      nanos = static_cast<std::uint32_t>(below(1000)) * 1'000'000;
      offset = -5 * 3600;
    }
    const quistral::Instant at{seconds, nanos};
    if (offset != 0) return quoted(quistral::format_rfc3339(quistral::LocalDateTime{at, offset}));
    return quoted(quistral::format_rfc3339(quistral::UtcDateTime{at}));
  }

  std::string symbol() {
    static constexpr std::array<std::string_view, 48> kKnown{
        "AAPL", "TSLA", "NVDA", "AMD",  "SOFI", "PLTR", "MARA", "RIOT", "NIO",  "LCID",
        "GME",  "AMC",  "BBBY", "MULN", "FFIE", "SNDL", "TLRY", "OCGN", "NKLA", "SPCE",
        "HOOD", "COIN", "RIVN", "F",    "T",    "BAC",  "INTC", "CCL",  "AAL",  "UAL",
        "SMCI", "ARM",  "CVNA", "UPST", "AFRM", "SOUN", "BBAI", "IONQ", "RKLB", "ASTS",
        "HUMA", "NVAX", "SAVA", "VKTX", "CRSP", "BEAM", "EDIT", "NTLA"};
    if (chance(40)) return std::string(pick(kKnown));
    std::string s;
    const auto length = 2 + below(4);
    for (std::uint64_t i = 0; i < length; ++i) s += static_cast<char>('A' + below(26));
    return s;
  }

  std::string company() {
    static constexpr std::array<std::string_view, 24> kFirst{
        "Northern", "Pacific", "Atlas",  "Blue Ridge",  "Quantum",   "Meridian",
        "Summit",   "Nova",    "Harbor", "Silver Lake", "Evergreen", "Pioneer",
        "Cascade",  "Vertex",  "Orion",  "Keystone",    "Liberty",   "Granite",
        "Crescent", "Beacon",  "Zürich", "Société",     "O'Brien",   "Lakeshore"};
    static constexpr std::array<std::string_view, 20> kCore{
        "Biotherapeutics", "Semiconductor", "Energy",       "Pharmaceuticals", "Mining",
        "Financial",       "Technologies",  "Networks",     "Medical Devices", "Robotics",
        "Foods",           "Logistics",     "Therapeutics", "Minerals",        "Software",
        "Aerospace",       "Gaming",        "Clean Power",  "Genomics",        "Data Systems"};
    static constexpr std::array<std::string_view, 10> kLast{
        "Inc.", "Corp.", "Holdings Ltd.",      "Group", "PLC",
        "N.V.", "Co.",   "International Inc.", "S.A.",  "Acquisition Corp. II"};
    std::string s = std::string(pick(kFirst)) + ' ' + std::string(pick(kCore));
    if (chance(30)) s += " & " + std::string(pick(kCore));
    return s + ' ' + std::string(pick(kLast));
  }

  std::string details(const std::string& sym, const std::string& price) {
    static constexpr std::array<std::string_view, 18> kPhrases{
        "Holding above VWAP since the open",
        "Float under 10M with rising short interest",
        "Gap up premarket on FDA news, first pullback held",
        "Second break of the day after a tight 5-minute flag",
        "Volume accelerating: 450K shares in the last minute",
        "Rejected at the prior day's high, RSI divergence on the 1-minute chart",
        "Reclaimed the opening range low with a hammer candle",
        "Sector strength: peers up 3-5% on the session",
        "Halted twice for volatility (LULD) before the break",
        "Large bid stacking at the round number, offers thinning",
        "Clean \"cup and handle\" on the 2-minute chart",
        "Relative volume 12x the 30-day average",
        "News catalyst: contract award worth $45M",
        "Squeezing through the 200-day moving average",
        "Momentum fading \xe2\x80\x94 lower highs on decreasing volume",
        "Breaking out of a 3-day base on heavy volume",
        "Pre-market high taken out \xe2\x86\x92 next level at the 52-week high",
        "Borrow fee above 80%, shares available to short near zero"};
    std::string s = sym + " at $" + price;
    const auto count = below(6);
    for (std::uint64_t i = 0; i < count; ++i) {
      s += i == 0 ? ": " : "; ";
      s += pick(kPhrases);
    }
    return s;
  }

  std::string text_list(std::uint64_t min, std::uint64_t max,
                        const std::vector<std::string_view>& items) {
    const auto count = min + below(max - min + 1);
    std::string s = "[";
    for (std::uint64_t i = 0; i < count; ++i) {
      if (i > 0) s += ',';
      s += quoted(items[below(items.size())]);
    }
    return s + ']';
  }

  // An optional member written by a server that sends null for none, or leaves the key out.
  void optional(std::vector<Member>& m, std::string key, std::string value, unsigned present,
                unsigned null) {
    const auto draw = below(100);
    if (draw < present) {
      m.emplace_back(std::move(key), std::move(value));
    } else if (draw < present + null) {
      m.emplace_back(std::move(key), "null");
    }
  }

  std::string envelope(std::size_t i) {
    static constexpr std::array<std::string_view, 7> kTypes{
        "hod_break",       "lod_break", "volume_acceleration", "top_reversal",
        "bottom_reversal", "squeeze",   "micro_squeeze"};
    static constexpr std::array<std::string_view, 7> kCodes{"H", "L", "V", "T", "B", "S", "M"};
    static constexpr std::array<std::string_view, 7> kDisplays{
        "HOD Break",       "LOD Break", "Volume Accel", "Top Reversal",
        "Bottom Reversal", "Squeeze",   "Micro Squeeze"};
    static constexpr std::array<std::string_view, 11> kSectors{
        "Technology",         "Healthcare",  "Financial Services", "Consumer Cyclical",
        "Industrials",        "Energy",      "Basic Materials",    "Communication Services",
        "Consumer Defensive", "Real Estate", "Utilities"};
    static constexpr std::array<std::string_view, 14> kIndustries{"Biotechnology",
                                                                  "Semiconductors",
                                                                  "Software - Application",
                                                                  "Oil & Gas E&P",
                                                                  "Banks - Regional",
                                                                  "Drug Manufacturers - Specialty",
                                                                  "Auto Manufacturers",
                                                                  "Gold",
                                                                  "Medical Devices",
                                                                  "Airlines",
                                                                  "Internet Content & Information",
                                                                  "Shell Companies",
                                                                  "Aerospace & Defense",
                                                                  "Capital Markets"};
    static const std::vector<std::string_view> kReasons{
        "Volume 3.2x average",
        "Clean break of resistance",
        "Sector strength",
        "Low float with high short interest",
        "Above VWAP since the open",
        "Tier A setup: float < 20M, RVOL > 5",
        "Historical win rate above 60% for this pattern",
        "Catalyst within the last hour",
        "Spread under 0.5%",
        "Price between $1 and $20",
        "Weak tape: sellers absorbing every push",
        "Extended 40% from the open",
        "Second attempt at the level",
        "Market trend aligned (SPY above VWAP)"};
    static const std::vector<std::string_view> kSignals{
        "rsi_divergence", "volume_climax", "hammer",     "shooting_star",
        "engulfing",      "vwap_reject",   "double_top", "double_bottom"};
    static const std::vector<std::string_view> kKeywords{
        "fda",      "approval", "phase 3",     "earnings", "guidance", "merger",    "acquisition",
        "offering", "contract", "partnership", "patent",   "buyback",  "downgrade", "upgrade"};
    static constexpr std::array<std::string_view, 8> kHeadlines{
        "announces $25 million registered direct offering priced at-the-market",
        "reports record fourth-quarter revenue, raises full-year guidance",
        "receives FDA clearance for its lead candidate",
        "enters definitive agreement to be acquired for $4.15 per share in cash",
        "wins multi-year contract with a major U.S. defense agency",
        "announces 1-for-20 reverse stock split",
        "shares jump after positive Phase 3 topline results",
        "added to the Russell 2000 index"};
    static constexpr std::array<std::string_view, 8> kCountries{"US", "US", "US", "CN",
                                                                "IL", "CA", "GB", "SG"};

    // Alerts a few hours apart through a year, so both of a daylight zone's offsets occur.
    constexpr std::int64_t kStart = 1'735'828'200;  // 2025-01-02T14:30:00Z
    const std::int64_t second =
        kStart + static_cast<std::int64_t>(i) * 13'147 + static_cast<std::int64_t>(below(13'000));
    const auto kind = below(kTypes.size());
    const std::string sym = symbol();
    const double price_value = chance(30) ? 0.5 + static_cast<double>(below(4500)) / 10000 * 10
                                          : 1 + static_cast<double>(below(45'000)) / 100;
    const std::string price = price_value < 1 ? number(std::round(price_value * 1e4) / 1e4)
                                              : number(std::round(price_value * 100) / 100);
    const std::string tier(pick(std::array<std::string_view, 3>{"A", "B", "C"}));
    const std::uint64_t volume = 10'000 + below(150'000'000);
    const std::uint64_t float_shares = 1'000'000 + below(500'000'000);
    const bool reversal = kind == 3 || kind == 4;
    const bool news = chance(35);

    std::vector<Member> m;
    m.emplace_back("timestamp", date_time(second));
    optional(m, "bar_timestamp", date_time(second - 1 - static_cast<std::int64_t>(below(59))), 80,
             10);
    m.emplace_back("symbol", quoted(sym));
    m.emplace_back("alert_type", quoted(kTypes[kind]));
    m.emplace_back("alert_type_code", quoted(kCodes[kind]));
    m.emplace_back("alert_type_display", quoted(kDisplays[kind]));
    m.emplace_back("price", price);
    m.emplace_back("move_amount", decimal(0.01, price_value * 0.4, 4));
    m.emplace_back("move_percent", decimal(0.5, 60, 2));
    m.emplace_back("volume", std::to_string(volume));
    m.emplace_back("volume_display", quoted(shares(volume)));
    m.emplace_back("volume_ratio", decimal(1.2, 40, 2));
    m.emplace_back("tier", quoted(tier));
    m.emplace_back("tier_display", quoted(tier));
    m.emplace_back("details", quoted(details(sym, price)));
    optional(m, "country", quoted(pick(kCountries)), 75, 15);
    optional(m, "float_display", quoted(shares(float_shares)), 75, 15);
    optional(m, "float_shares", std::to_string(float_shares), 75, 15);
    optional(m, "short_percent", decimal(0.5, 45, 2), 60, 25);
    optional(m, "reverse_split_date",
             quoted(quistral::format_rfc3339(quistral::UtcDateTime{
                 {(second / 86'400 - 1 - static_cast<std::int64_t>(below(900))) * 86'400, 0}})),
             10, 70);
    optional(m, "market_cap_display", quoted("$" + shares(float_shares * (1 + below(20)))), 75, 15);
    optional(m, "company_name", quoted(company()), 85, 10);
    optional(m, "sector", quoted(pick(kSectors)), 80, 15);
    optional(m, "industry", quoted(pick(kIndustries)), 75, 15);
    optional(m, "data_source",
             quoted(pick(std::array<std::string_view, 3>{"realtime", "polygon", "benzinga"})), 70,
             20);
    m.emplace_back("recommendation",
                   quoted(pick(std::array<std::string_view, 3>{"TAKE", "CAUTION", "PASS"})));
    m.emplace_back("confidence_score", decimal(0.3, 0.99, 2));
    optional(m, "historical_win_rate", decimal(0.35, 0.8, 3), 65, 25);
    optional(m, "sample_size", std::to_string(10 + below(2000)), 65, 25);
    m.emplace_back("reasoning", text_list(0, 6, kReasons));
    if (reversal || chance(10)) {
      optional(m, "reversal_signals", text_list(reversal ? 1 : 0, 3, kSignals), 90, 0);
    }
    if (news || chance(10))
      optional(m, "breaking_news_keywords", text_list(0, 4, kKeywords), 85, 0);
    optional(m, "has_breaking_news", news ? "true" : "false", 70, 0);
    if (news) {
      optional(m, "news_sentiment", decimal(-1, 1, 2), 80, 5);
      optional(m, "latest_news_ts",
               quoted(quistral::format_rfc3339(
                   quistral::UtcDateTime{{second - static_cast<std::int64_t>(below(3600)), 0}})),
               85, 5);
      optional(m, "news_headline", quoted(company() + ' ' + std::string(pick(kHeadlines))), 85, 5);
    }
    optional(m, "subscription_type",
             quoted(pick(std::array<std::string_view, 3>{"pro", "premium", "basic"})), 40, 5);
    if (kind <= 1 || chance(20)) optional(m, "break_count", std::to_string(1 + below(12)), 80, 5);
    if (kind == 2 || chance(20)) {
      optional(m, "acceleration_ratio", decimal(1, 12, 2), 80, 5);
      optional(m, "break_velocity", decimal(0.01, 3, 3), 70, 5);
    }
    optional(m, "move_from_close", decimal(-30, 120, 2), 45, 5);
    // Keys the record does not know, as servers add them.
    if (chance(25)) m.emplace_back("id", std::to_string(10'000'000 + below(90'000'000)));
    if (chance(15)) {
      m.emplace_back("server_meta", fmt::format(R"({{"region":"us-east-{}","shard":{},)"
                                                R"("tags":["a","b"],"trace":"{:016x}{:016x}"}})",
                                                1 + below(2), below(64), rng_(), rng_()));
    }
    if (chance(10)) m.emplace_back("score_components", "[0.25,0.5,0.125,1.0]");

    for (std::size_t k = m.size(); k > 1; --k) std::swap(m[k - 1], m[below(k)]);
    std::string text = R"({"type":"Alert","data":{)";
    for (std::size_t k = 0; k < m.size(); ++k) {
      if (k > 0) text += ',';
      text += quoted(m[k].first);
      text += ':';
      text += m[k].second;
    }
    return text + "}}";
  }

  std::mt19937_64 rng_{20'260'226};
};

struct Figures {
  std::vector<double> ratios;
  std::vector<double> subject_ns;    // per item, per round
  std::vector<double> reference_ns;  // per item, per round
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Times `subject` and `reference` over items 0..count-1, alternating which goes first.
Figures alternate(std::size_t count, int rounds, int passes,
                  const std::function<void(std::size_t)>& subject,
                  const std::function<void(std::size_t)>& reference) {
  // One untimed pass each, so that neither side pays for first touches.
  for (std::size_t i = 0; i < count; ++i) reference(i);
  for (std::size_t i = 0; i < count; ++i) subject(i);
  Figures f;
  for (int r = 0; r < rounds; ++r) {
    std::int64_t subject_total = 0;
    std::int64_t reference_total = 0;
    for (int p = 0; p < passes; ++p) {
      for (int side = 0; side < 2; ++side) {
        const bool subject_now = (side == 0) == (p % 2 == 0);
        const std::int64_t start = thread_cpu_ns();
        for (std::size_t i = 0; i < count; ++i) subject_now ? subject(i) : reference(i);
        (subject_now ? subject_total : reference_total) += thread_cpu_ns() - start;
      }
    }
    const double items = static_cast<double>(count) * passes;
    f.ratios.push_back(static_cast<double>(subject_total) / static_cast<double>(reference_total));
    f.subject_ns.push_back(static_cast<double>(subject_total) / items);
    f.reference_ns.push_back(static_cast<double>(reference_total) / items);
  }
  return f;
}

void report(std::string_view what, std::string_view reference, const Figures& f) {
  const auto [lo, hi] = std::minmax_element(f.ratios.begin(), f.ratios.end());
  fmt::print("  {:<28} {:8.0f} ns   {:<24} {:8.0f} ns   ratio {:.2f} (range {:.2f}-{:.2f})\n", what,
             median(f.subject_ns), reference, median(f.reference_ns), median(f.ratios), *lo, *hi);
}

struct Corpus {
  std::vector<std::string> envelopes;
  std::vector<AlertRow> rows;        // read in the zone of the section
  std::vector<std::string> written;  // the rows as written
};

void read_rows(Corpus& c) {
  c.rows.clear();
  c.written.clear();
  for (const std::string& text : c.envelopes) {
    auto m = quistral::parse_server_message(text);
    if (!m || m->index() != 0) {
      fmt::print(stderr, "corpus envelope not read: {}\n{}\n",
                 m ? "not an alert" : m.error().message, text);
      std::exit(1);
    }
    c.rows.push_back(std::get<0>(std::move(*m)));
    c.written.push_back(quistral::serialize_alert_row(c.rows.back()));
  }
}

void set_zone(const char* tz) {
  if (tz != nullptr) {
    setenv("TZ", tz, 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

void run_section(Corpus& c, const char* tz, int rounds, int passes) {
  set_zone(tz);
  read_rows(c);
  fmt::print("zone {}\n", tz != nullptr ? tz : "as started (TZ unset)");
  const std::size_t n = c.envelopes.size();
  auto parse_envelope = [&c](std::size_t i) { bare_parse(c.envelopes[i]); };
  report(
      "read (parse_server_message)", "bare parse",
      alternate(
          n, rounds, passes, [&c](std::size_t i) { read_mapped(c.envelopes[i]); }, parse_envelope));
  report("read, general reader only", "bare parse",
         alternate(
             n, rounds, passes, [&c](std::size_t i) { read_with_builder(c.envelopes[i]); },
             parse_envelope));
  report("write (serialize_alert_row)", "bare parse of the text",
         alternate(
             n, rounds, passes, [&c](std::size_t i) { write_row(c.rows[i]); },
             [&c](std::size_t i) { bare_parse(c.written[i]); }));
}

// One side alone, for a profiler.
int run_only(Corpus& c, std::string_view side, int passes) {
  read_rows(c);
  std::function<void(std::size_t)> one;
  if (side == "parse") {
    one = [&c](std::size_t i) { bare_parse(c.envelopes[i]); };
  } else if (side == "read") {
    one = [&c](std::size_t i) { read_mapped(c.envelopes[i]); };
  } else if (side == "builder") {
    one = [&c](std::size_t i) { read_with_builder(c.envelopes[i]); };
  } else if (side == "write") {
    one = [&c](std::size_t i) { write_row(c.rows[i]); };
  } else if (side == "parse-written") {
    one = [&c](std::size_t i) { bare_parse(c.written[i]); };
  } else {
    fmt::print(stderr, "BENCH_JSON_ONLY: parse, read, builder, write or parse-written\n");
    return 2;
  }
  for (int p = 0; p < passes; ++p) {
    for (std::size_t i = 0; i < c.envelopes.size(); ++i) one(i);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const int passes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 6;
  const auto alerts = static_cast<std::size_t>(argc > 3 ? std::max(1, std::atoi(argv[3])) : 2400);

  Corpus c;
  c.envelopes = CorpusMaker().make(alerts);
  if (const char* only = std::getenv("BENCH_JSON_ONLY")) return run_only(c, only, passes);

  std::size_t bytes = 0;
  std::size_t shortest = SIZE_MAX;
  std::size_t longest = 0;
  for (const std::string& text : c.envelopes) {
    bytes += text.size();
    shortest = std::min(shortest, text.size());
    longest = std::max(longest, text.size());
  }
  fmt::print("{} alert envelopes, {} to {} bytes, {} on average; {} rounds of {} passes\n", alerts,
             shortest, longest, bytes / alerts, rounds, passes);
  fmt::print("per envelope: median over rounds; ratio: per round, median and range\n");

  const char* started = std::getenv("TZ");
  const std::string started_zone = started != nullptr ? started : "";
  run_section(c, started != nullptr ? started_zone.c_str() : nullptr, rounds, passes);
  run_section(c, "America/New_York", rounds, passes);
  return 0;
}
