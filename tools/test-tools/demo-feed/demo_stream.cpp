/*
 * Builds the demo's feed messages as text for three feeds: alerts, news and patterns. Each message
 * is drawn from an Rng seeded by its feed and its number n, so the same n and time give the same
 * message on every run. feed_message truncates the time to milliseconds and dispatches by feed.
 * The alert feed interleaves pings, news contexts and alerts by n, and builds them from AlertRow
 * and NewsContext records. feed_pause draws each message's delay from a separate seed, so the
 * pacing is reproducible in the same way.
 */
#include "demo_stream.hpp"

#include <array>
#include <cmath>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "demo_rng.hpp"
#include "feed_forms.hpp"
#include "json/writer.hpp"
#include "records/alert_row.hpp"
#include "records/news_context.hpp"

namespace quistral::demo {
namespace {

// Mixes the message number and the feed into one seed. Calling this again with the same feed and n
// reproduces the same sequence of draws.
Rng rng_for(Feed feed, std::uint64_t n) {
  return Rng(n * 0xD1B54A32D192ED03ULL + static_cast<std::uint64_t>(feed) * 0x8CB92BA72F3D8DD7ULL);
}

// float_shares feeds the float display and the low-float reason. shares_outstanding times the
// drawn price gives market cap. base_price centres price_of and sets the phase of its wave.
struct Company {
  std::string_view symbol;
  std::string_view name;
  std::string_view sector;
  std::string_view industry;
  std::string_view country;
  std::int64_t float_shares;
  std::int64_t shares_outstanding;
  double base_price;
};

// Invented names, so no headline of the demo reads as news about a real company.
constexpr std::array kCompanies{
    Company{"QRTX", "Quartex Therapeutics", "Healthcare", "Biotechnology", "US", 8'400'000,
            14'200'000, 3.85},
    Company{"LUMN", "Luminar Grid Holdings", "Utilities", "Renewable Utilities", "CA", 41'000'000,
            66'000'000, 11.20},
    Company{"VXAI", "Vertex Axis AI", "Technology", "Software - Application", "IL", 12'600'000,
            30'100'000, 7.42},
    Company{"HBRD", "Harbor Drone Systems", "Industrials", "Aerospace & Defense", "US", 5'200'000,
            9'800'000, 2.14},
    Company{"NOVQ", "Nova Quantum Compute", "Technology", "Computer Hardware", "US", 62'000'000,
            140'000'000, 18.65},
    Company{"PXMD", "Pixel Medical Devices", "Healthcare", "Medical Devices", "GB", 3'100'000,
            6'500'000, 1.37},
    Company{"SNRG", "Sun Range Energy", "Energy", "Solar", "CN", 22'800'000, 51'000'000, 4.96},
    Company{"TDLY", "Tidely Logistics", "Industrials", "Integrated Freight & Logistics", "SG",
            9'900'000, 25'000'000, 6.08},
    Company{"KRBN", "Karbon Mining Corp", "Basic Materials", "Other Industrial Metals & Mining",
            "AU", 105'000'000, 180'000'000, 0.88},
    Company{"MVNT", "Movento Entertainment", "Communication Services", "Entertainment", "HK",
            1'900'000, 4'300'000, 5.51},
    Company{"ORBX", "Orbix Satellite Networks", "Communication Services", "Telecom Services", "NL",
            33'500'000, 72'000'000, 9.74},
    Company{"GLDN", "Golden Fields Agritech", "Consumer Defensive", "Farm Products", "BR",
            14'700'000, 20'900'000, 2.67},
    Company{"CYRA", "Cyra Cybersecurity", "Technology", "Software - Infrastructure", "US",
            48'000'000, 95'000'000, 24.30},
    Company{"BLTZ", "Blitz EV Motors", "Consumer Cyclical", "Auto Manufacturers", "DE", 27'300'000,
            88'000'000, 3.12},
    Company{"ZNTH", "Zenith Shipping", "Industrials", "Marine Shipping", "GR", 6'700'000,
            11'400'000, 4.40},
    Company{"AQUA", "Aquaterra Water Tech", "Utilities", "Utilities - Regulated Water", "US",
            17'200'000, 23'000'000, 12.90},
    Company{"FNTX", "Fintrix Payments", "Financial Services", "Credit Services", "KY", 38'900'000,
            61'000'000, 8.15},
    Company{"NRVE", "Nerve Bio Sciences", "Healthcare", "Biotechnology", "CH", 2'400'000, 5'100'000,
            0.64},
    Company{"MOON", "Moonrise Games", "Communication Services", "Electronic Gaming & Multimedia",
            "JP", 11'300'000, 19'500'000, 15.75},
    Company{"RDGE", "Ridgeline Homes", "Real Estate", "Residential Construction", "US", 7'800'000,
            12'200'000, 21.40},
    Company{"SMNR", "Soci\u00e9t\u00e9 Mini\u00e8re du Nord S.A.", "Basic Materials", "Gold", "FR",
            19'500'000, 44'000'000, 3.28},
    Company{"ZPRZ", "Z\u00fcrich Pr\u00e4zision Holdings AG", "Industrials",
            "Specialty Industrial Machinery", "CH", 4'600'000, 8'900'000, 7.05},
    Company{"OBRN", "O'Brien & Kealy Acquisition Corp. II", "Financial Services", "Shell Companies",
            "KY", 2'900'000, 11'500'000, 10.12},
};

// What a scanner adds to an alert's details: the context a trader reads at a glance.
constexpr std::array<std::string_view, 14> kDetailNotes{
    "holding above VWAP since the open",
    "float under 10M with rising short interest",
    "gap up premarket, first pullback held",
    "second break of the day after a tight 5-minute flag",
    "rejected at the prior day's high, RSI divergence on the 1-minute chart",
    "reclaimed the opening range low with a hammer candle",
    "sector strength: peers up 3-5% on the session",
    "halted twice for volatility (LULD) before the break",
    "large bid stacking at the round number, offers thinning",
    "clean \"cup and handle\" on the 2-minute chart",
    "momentum fading \u2014 lower highs on decreasing volume",
    "pre-market high taken out \u2192 next level at the 52-week high",
    "borrow fee above 80%, shares available to short near zero",
    "spread under 0.5%, level 2 thin above",
};

// make_alert takes a consecutive run of these, wrapping at the end.
constexpr std::array<std::string_view, 10> kReasons{
    "Clean break of resistance",
    "Sector strength",
    "Tier A setup: float < 20M, RVOL > 5",
    "Historical win rate above 60% for this pattern",
    "Catalyst within the last hour",
    "Price between $1 and $20",
    "Extended 40% from the open",
    "Second attempt at the level",
    "Market trend aligned (SPY above VWAP)",
    "Weak tape: sellers absorbing every push",
};

// A news context sometimes gets one extra keyword drawn from here, which may repeat a headline's
// keyword.
constexpr std::array<std::string_view, 10> kKeywordsList{
    "FDA",      "approval",    "offering", "merger",  "earnings",
    "contract", "partnership", "patent",   "buyback", "guidance"};

// text is filled with fmt::runtime because it is a runtime string. keyword also becomes the
// alert's or article's matched keyword.
struct Headline {
  std::string_view text;  // {} is the company name
  std::string_view keyword;
  float sentiment;
};

constexpr std::array kHeadlines{
    Headline{"{} receives FDA clearance for lead device", "FDA", 0.82F},
    Headline{"{} announces $25 million registered direct offering", "offering", -0.61F},
    Headline{"{} enters definitive merger agreement", "merger", 0.55F},
    Headline{"{} reports record quarterly revenue, raises guidance", "earnings", 0.74F},
    Headline{"{} wins multi-year government contract", "contract", 0.68F},
    Headline{"{} announces strategic partnership with major cloud provider", "partnership", 0.6F},
    Headline{"{} granted key patent covering core platform", "patent", 0.41F},
    Headline{"{} board authorises $10 million share buyback", "buyback", 0.47F},
    Headline{"{} lowers full-year guidance on supply delays", "guidance", -0.52F},
    Headline{"{} misses estimates as margins narrow", "earnings", -0.44F},
};

constexpr std::array<std::string_view, 4> kNewsSources{"demo-wire", "press-desk", "market-brief",
                                                       "sector-watch"};
constexpr std::array<std::string_view, 5> kAuthors{"Dana Whitfield", "R. Okafor", "Lena Marsh",
                                                   "Tomas Reyes", "Staff Writer"};

// Only "short" flips the sign of stop and target in pattern_feed_message, so "neutral" is laid out
// like "long".
struct PatternKind {
  std::string_view name;
  std::string_view direction;
};

constexpr std::array kPatterns{
    PatternKind{"bull_flag", "long"},
    PatternKind{"bear_flag", "short"},
    PatternKind{"cup_and_handle", "long"},
    PatternKind{"double_bottom", "long"},
    PatternKind{"double_top", "short"},
    PatternKind{"ascending_triangle", "long"},
    PatternKind{"descending_triangle", "short"},
    PatternKind{"head_and_shoulders", "short"},
    PatternKind{"inverse_head_and_shoulders", "long"},
    PatternKind{"falling_wedge", "long"},
    PatternKind{"rising_wedge", "short"},
    PatternKind{"range_breakout", "neutral"},
};

constexpr std::array<std::string_view, 4> kPatternTiers{"a", "b", "c", "fade"};
constexpr std::array<std::string_view, 4> kTimeframes{"1m", "5m", "15m", "1h"};

// Rng::pick takes a std::span<const T>, and a std::array does not convert to it through template
// deduction, hence this helper.
template <typename T, std::size_t N>
std::span<const T> all(const std::array<T, N>& items) {
  return std::span<const T>(items);
}

// A headline that suits the company: drug and device clearances only for healthcare names.
const Headline& headline_for(const Company& c, Rng& rng) {
  // Each redraw consumes a draw, so a non-healthcare company that lands on FDA shifts every later
  // draw of that message. The loop ends because other headlines exist.
  const Headline* h = &rng.pick(all(kHeadlines));
  while (h->keyword == "FDA" && c.sector != "Healthcare") h = &rng.pick(all(kHeadlines));
  return *h;
}

// Whole milliseconds, as a feed server stamps its messages.
UtcDateTime to_millis(UtcDateTime t) {
  // Truncates to whole milliseconds, for example nanos 123456789 becomes 123000000.
  t.instant.nanos -= t.instant.nanos % 1'000'000;
  return t;
}

// Servers stamp alerts to the second, the millisecond, the microsecond or the nanosecond.
UtcDateTime with_precision(UtcDateTime t, Rng& rng) {
  static constexpr std::array<std::uint32_t, 4> kUnits{1'000'000'000, 1'000'000, 1000, 1};
  const double draw = rng.unit();
  // Seconds 20%, milliseconds 50%, microseconds 20%, nanoseconds 10%. For example, a draw of 0.65
  // picks the millisecond unit.
  const std::uint32_t unit = kUnits[draw < 0.2 ? 0 : draw < 0.7 ? 1 : draw < 0.9 ? 2 : 3];
  t.instant.nanos -= t.instant.nanos % unit;
  return t;
}

// Most servers round their figures; some send them as computed.
double rounded(double x, double scale, Rng& rng) {
  // 30% of the time x is left as computed. Otherwise a scale of 100 rounds to two decimals, so
  // 1.23456 becomes 1.23.
  return rng.chance(0.3) ? x : std::round(x * scale) / scale;
}

// Short display texts in the server's style: "8.4M", "950K", "$1.2B", "$45M".
std::string count_short(std::int64_t n) {
  // For example, 8400000 gives "8.4M", 950000 gives "950K" and 999 gives "999".
  if (n >= 1'000'000'000) return fmt::format("{:.1f}B", static_cast<double>(n) / 1e9);
  if (n >= 1'000'000) return fmt::format("{:.1f}M", static_cast<double>(n) / 1e6);
  if (n >= 1000) return fmt::format("{:.0f}K", static_cast<double>(n) / 1e3);
  return fmt::format("{}", n);
}

std::string dollars_short(double x) {
  if (x >= 1e9) return fmt::format("${:.1f}B", x / 1e9);
  // Millions take no decimals here: 54670000.0 gives "$55M".
  if (x >= 1e6) return fmt::format("${:.0f}M", x / 1e6);
  if (x >= 1e3) return fmt::format("${:.0f}K", x / 1e3);
  return fmt::format("${:.0f}", x);
}

double cents(double x) {
  return std::round(x * 100.0) / 100.0;
}

// Each symbol's price wanders slowly with the message number, so a symbol's alerts look like
// one chart rather than unrelated numbers.
double price_of(const Company& c, std::uint64_t n, Rng& rng) {
  // The wave moves up to 18% either way and repeats about every 145 messages, with base_price
  // shifting its phase per company. Jitter of up to 4% either way is added, and the result never
  // drops below 0.05.
  const double wave = 0.18 * std::sin(static_cast<double>(n) / 23.0 + c.base_price);
  return std::max(0.05, cents(c.base_price * (1.0 + wave + rng.between(-0.04, 0.04))));
}

std::string rfc3339(UtcDateTime t) {
  return format_rfc3339(t);
}

UtcDateTime minus(UtcDateTime t, std::int64_t seconds) {
  t.instant.seconds -= seconds;
  return t;
}

// The draws happen in a fixed order, so adding, removing or reordering any draw changes every
// generated alert for a given n.
AlertRow make_alert(std::uint64_t n, UtcDateTime now, Rng& rng) {
  const Company& c = rng.pick(all(kCompanies));
  // Picks one of seven enum values by cast, matching the seven cases the switches below handle.
  const auto type = static_cast<AlertType>(rng.next() % 7);
  const double tier_draw = rng.unit();
  // A 20%, B 35%, C 45%.
  const AlertTier tier = tier_draw < 0.2    ? AlertTier::A
                         : tier_draw < 0.55 ? AlertTier::B
                                            : AlertTier::C;
  AlertRow row;
  row.timestamp = to_local(with_precision(now, rng));
  // 90% of alerts carry a bar time, floored to the minute, so 12:34:56.789 becomes 12:34:00.
  if (!rng.chance(0.1)) {
    UtcDateTime bar = now;
    bar.instant.seconds -= bar.instant.seconds % 60;
    bar.instant.nanos = 0;
    row.bar_timestamp = to_local(bar);
  }
  row.symbol = std::string(c.symbol);
  row.alert_type = type;
  row.alert_type_code = alert_type_code(type);
  row.alert_type_display = std::string(alert_type_display(type));
  row.price = price_of(c, n, rng);

  // Decides the VWAP reason later: below VWAP for falling types, above for the rest.
  const bool falling = type == AlertType::lod_break || type == AlertType::top_reversal;
  double move = 0;
  switch (type) {
    case AlertType::hod_break:
      move = rng.between(3.0, 45.0);
      break;
    case AlertType::lod_break:
      move = -rng.between(3.0, 25.0);
      break;
    case AlertType::volume_acceleration:
      move = rng.between(-6.0, 18.0);
      break;
    case AlertType::top_reversal:
      move = -rng.between(2.0, 12.0);
      break;
    case AlertType::bottom_reversal:
      move = rng.between(2.0, 14.0);
      break;
    case AlertType::squeeze:
      move = rng.between(8.0, 60.0);
      break;
    case AlertType::micro_squeeze:
      move = rng.between(1.5, 9.0);
      break;
  }
  row.move_percent = std::round(move * 100.0) / 100.0;
  // The dollar change implied by the percent. For a price of 11.00 after a 10% move: 11 - 11/1.1 =
  // 1.00.
  row.move_amount = rounded(row.price - row.price / (1.0 + row.move_percent / 100.0), 100.0, rng);
  row.volume = rng.between(std::int64_t{40'000}, std::int64_t{38'000'000});
  row.volume_display = count_short(row.volume);
  row.volume_ratio = rounded(rng.between(1.2, 18.0), 100.0, rng);
  row.tier = tier;
  row.tier_display = std::string(alert_tier_name(tier));

  switch (type) {
    case AlertType::hod_break:
      row.details = fmt::format("New high of day ${:.2f}", row.price);
      break;
    case AlertType::lod_break:
      row.details = fmt::format("New low of day ${:.2f}", row.price);
      break;
    case AlertType::volume_acceleration:
      row.details = fmt::format("Volume {:.1f}x the 5-minute average", row.volume_ratio);
      break;
    case AlertType::top_reversal:
      row.details = fmt::format("Rejected near ${:.2f} after a {:.0f}% run", row.price * 1.04,
                                rng.between(15.0, 80.0));
      break;
    case AlertType::bottom_reversal:
      row.details = fmt::format("Bounce off ${:.2f} support", row.price * 0.97);
      break;
    case AlertType::squeeze:
      row.details = fmt::format("Squeeze through ${:.2f} on {:.1f}x volume", row.price * 0.98,
                                row.volume_ratio);
      break;
    case AlertType::micro_squeeze:
      row.details = fmt::format("Quick push through ${:.2f}", row.price * 0.99);
      break;
  }

  // At most one note: a server's details are a sentence or two, and the table wraps them in a
  // narrow column, where a paragraph would make one alert fill the view.
  if (rng.chance(0.25)) {
    row.details += ": ";
    row.details += kDetailNotes[static_cast<std::size_t>(rng.next() % kDetailNotes.size())];
  }

  row.country = std::string(c.country);
  // 8% of alerts leave float unset, and float_display is only set together with float_shares,
  // which the low-float reason relies on.
  if (!rng.chance(0.08)) {
    row.float_shares = c.float_shares;
    row.float_display = count_short(c.float_shares);
  }
  if (rng.chance(0.7)) row.short_percent = std::round(rng.between(1.5, 38.0) * 10.0) / 10.0;
  if (rng.chance(0.1)) {
    // Between 5 and 300 days back, then floored to midnight UTC.
    row.reverse_split_date = minus(now, rng.between(std::int64_t{5}, std::int64_t{300}) * 86400);
    row.reverse_split_date->instant.seconds -= row.reverse_split_date->instant.seconds % 86400;
    row.reverse_split_date->instant.nanos = 0;
  }
  // For example, 3.85 times 14200000 shares is 54670000, shown as "$55M".
  row.market_cap_display = dollars_short(row.price * static_cast<double>(c.shares_outstanding));
  row.company_name = std::string(c.name);
  row.sector = std::string(c.sector);
  row.industry = std::string(c.industry);
  row.data_source = "demo-sim";

  // Better tiers lean towards taking the trade, as a scoring model would.
  const double take_bias = tier == AlertTier::A ? 0.7 : tier == AlertTier::B ? 0.35 : 0.1;
  const double draw = rng.unit();
  row.recommendation = draw < take_bias                         ? Recommendation::TAKE
                       : draw < take_bias + (1 - take_bias) / 2 ? Recommendation::CAUTION
                                                                : Recommendation::PASS;
  // The confidence range rises with the tier and is rounded to two decimals.
  row.confidence_score = std::round((tier == AlertTier::A   ? rng.between(0.72, 0.96)
                                     : tier == AlertTier::B ? rng.between(0.5, 0.8)
                                                            : rng.between(0.3, 0.6)) *
                                    100.0) /
                         100.0;
  if (rng.chance(0.75)) {
    row.historical_win_rate = std::round(rng.between(0.38, 0.74) * 1000.0) / 1000.0;
    row.sample_size = static_cast<std::int32_t>(rng.between(std::int64_t{25}, std::int64_t{900}));
  }
  // The relative-volume and VWAP reasons are always present. Low float and high short interest are
  // added only when set and past their thresholds.
  row.reasoning.push_back(fmt::format("Relative volume {:.1f}x", row.volume_ratio));
  if (row.float_shares && *row.float_shares < 15'000'000) {
    row.reasoning.push_back(fmt::format("Low float {}", *row.float_display));
  }
  if (row.short_percent && *row.short_percent > 20) {
    row.reasoning.push_back(fmt::format("High short interest {:.1f}%", *row.short_percent));
  }
  row.reasoning.push_back(falling ? "Below VWAP" : "Above VWAP");
  // From 0 to 3 stock reasons in a row from a random start, wrapping. For example, a start of 8
  // with 3 reasons gives indexes 8, 9 and 0.
  const auto reasons = static_cast<std::size_t>(rng.between(std::int64_t{0}, std::int64_t{3}));
  const auto first_reason = static_cast<std::size_t>(rng.next() % kReasons.size());
  for (std::size_t i = 0; i < reasons; ++i) {
    row.reasoning.emplace_back(kReasons[(first_reason + i) % kReasons.size()]);
  }

  if (type == AlertType::top_reversal) {
    row.reversal_signals = {"Bearish engulfing", "RSI divergence", "Volume climax"};
    // Shrinking keeps the first one to three signals in list order.
    row.reversal_signals.resize(
        static_cast<std::size_t>(rng.between(std::int64_t{1}, std::int64_t{3})));
  } else if (type == AlertType::bottom_reversal) {
    row.reversal_signals = {"Hammer", "Reclaimed VWAP", "Selling exhaustion"};
    row.reversal_signals.resize(
        static_cast<std::size_t>(rng.between(std::int64_t{1}, std::int64_t{3})));
  }
  if (type == AlertType::hod_break || type == AlertType::lod_break) {
    row.break_count = static_cast<std::uint32_t>(rng.between(std::int64_t{1}, std::int64_t{7}));
    row.break_velocity = std::round(rng.between(0.02, 0.9) * 1000.0) / 1000.0;
  }
  if (type == AlertType::volume_acceleration || type == AlertType::squeeze) {
    row.acceleration_ratio = std::round(rng.between(1.8, 12.0) * 100.0) / 100.0;
  }
  if (rng.chance(0.4)) row.move_from_close = std::round(rng.between(-15.0, 90.0) * 10.0) / 10.0;
  if (rng.chance(0.3)) row.subscription_type = rng.chance(0.5) ? "pro" : "trial";

  // 25% of alerts carry news. has_breaking_news is then true 70% of the time, while the headline,
  // keyword and sentiment are always filled.
  if (rng.chance(0.25)) {
    const Headline& h = headline_for(c, rng);
    row.has_breaking_news = rng.chance(0.7);
    row.breaking_news_keywords = {std::string(h.keyword)};
    row.news_sentiment = h.sentiment;
    row.latest_news_ts = rfc3339(minus(now, rng.between(std::int64_t{60}, std::int64_t{3600})));
    row.news_headline = fmt::format(fmt::runtime(h.text), c.name);
  }
  return row;
}

// One or two articles, each adding its keyword to the context's keywords. Sentiment comes from the
// first article, but 30% of contexts drop it afterwards.
NewsContext make_news_context(std::uint64_t n, UtcDateTime now, Rng& rng) {
  const Company& c = rng.pick(all(kCompanies));
  NewsContext context;
  context.symbol = std::string(c.symbol);
  context.timestamp = now;
  context.has_breaking_news = rng.chance(0.8);
  const auto count = rng.between(std::int64_t{1}, std::int64_t{2});
  for (std::int64_t i = 0; i < count; ++i) {
    const Headline& h = headline_for(c, rng);
    NewsContextArticle a;
    a.provider = std::string(rng.pick(all(kNewsSources)));
    a.article_id = fmt::format("demo-ctx-{}-{}", n, i);
    a.headline = fmt::format(fmt::runtime(h.text), c.name);
    a.article_time = minus(now, rng.between(std::int64_t{30}, std::int64_t{3000}));
    a.matched_keywords = {std::string(h.keyword)};
    context.keywords.push_back(std::string(h.keyword));
    if (i == 0) context.news_sentiment = h.sentiment;
    context.articles.push_back(std::move(a));
  }
  if (rng.chance(0.3)) context.keywords.push_back(std::string(rng.pick(all(kKeywordsList))));
  context.lookback_minutes = 60;
  if (rng.chance(0.3)) context.news_sentiment.reset();
  return context;
}

// The ping test runs first, so n = 239, which matches both rules, is a ping. Otherwise n = 5, 14,
// 23 and so on are news contexts.
std::string alert_feed_message(std::uint64_t n, UtcDateTime now) {
  // About one message in nine is news context and one in forty a keep-alive ping.
  if (n % 40 == 39) return R"({"type":"Ping"})";
  // The message number is passed on so each envelope carries its own n.
  if (n % 9 == 5) return news_context_envelope(market_news_context(n, now), n);
  return alert_envelope(market_alert(n, now), n);
}

// The key is written either way, so a missing value shows up as null rather than as an absent key.
void optional_text(json::Writer& w, std::string_view key, std::optional<std::string> text) {
  w.key(key);
  if (text) {
    w.string(*text);
  } else {
    w.null();
  }
}

void optional_number(json::Writer& w, std::string_view key, std::optional<double> number) {
  w.key(key);
  if (number) {
    w.f64(*number);
  } else {
    w.null();
  }
}

// The writer appends to out after the envelope's opening text, and the envelope's closing brace is
// added once the data object ends.
std::string news_feed_message(std::uint64_t n, UtcDateTime now) {
  Rng rng = rng_for(Feed::news, n);
  const Company& c = rng.pick(all(kCompanies));
  const Headline& h = headline_for(c, rng);
  std::string out = R"({"type":"Article","data":)";
  json::Writer w(out);
  w.begin_object();
  w.key("article_id");
  w.string(fmt::format("demo-live-{}", n));
  w.key("source");
  w.string(rng.pick(all(kNewsSources)));
  w.key("symbols");
  w.begin_array();
  w.string(c.symbol);
  // 20% of articles name a second symbol, which can be the same company again.
  if (rng.chance(0.2)) w.string(rng.pick(all(kCompanies)).symbol);
  w.end_array();
  w.key("headline");
  w.string(fmt::format(fmt::runtime(h.text), c.name));
  optional_text(w, "summary",
                rng.chance(0.7) ? std::optional<std::string>(fmt::format(
                                      "{} ({}) shares moved after the company's announcement. "
                                      "Traders cited {} as the main driver.",
                                      c.name, c.symbol, h.keyword))
                                : std::nullopt);
  optional_text(w, "url", fmt::format("https://news.example.test/live/{}", n));
  optional_text(
      w, "author",
      rng.chance(0.6) ? std::optional<std::string>(rng.pick(all(kAuthors))) : std::nullopt);
  const std::string stamp = rfc3339(now);
  w.key("timestamp");
  w.string(stamp);
  // created_at repeats the timestamp, so both fields show the same instant.
  optional_text(w, "created_at", stamp);
  w.end_object();
  out += "}";
  return out;
}

std::string pattern_feed_message(std::uint64_t n, UtcDateTime now) {
  Rng rng = rng_for(Feed::patterns, n);
  const Company& c = rng.pick(all(kCompanies));
  const PatternKind& p = rng.pick(all(kPatterns));
  // Uses the same price path as the alerts, so a pattern's entry sits near that symbol's recent
  // alert prices.
  const double entry = price_of(c, n, rng);
  // Risk is 2–8% of entry. For a long with entry 10.00 and risk 0.50, the stop is 9.50 and the
  // target 11.25; a short gives 10.50 and 8.75.
  const double risk = entry * rng.between(0.02, 0.08);
  const double sign = p.direction == "short" ? -1.0 : 1.0;
  std::string out = R"({"type":"Pattern","data":)";
  json::Writer w(out);
  w.begin_object();
  w.key("symbol");
  w.string(c.symbol);
  w.key("pattern_type");
  w.string(p.name);
  w.key("direction");
  w.string(p.direction);
  w.key("entry_price");
  w.f64(entry);
  optional_number(
      w, "stop_loss",
      rng.chance(0.85) ? std::optional<double>(cents(entry - sign * risk)) : std::nullopt);
  optional_number(
      w, "target",
      rng.chance(0.8) ? std::optional<double>(cents(entry + sign * 2.5 * risk)) : std::nullopt);
  w.key("tier");
  w.string(rng.pick(all(kPatternTiers)));
  w.key("confidence");
  w.f64(std::round(rng.between(0.45, 0.95) * 100.0) / 100.0);
  w.key("timestamp");
  w.string(rfc3339(now));
  optional_text(w, "timeframe", std::string(rng.pick(all(kTimeframes))));
  optional_text(w, "notes",
                rng.chance(0.4) ? std::optional<std::string>(fmt::format(
                                      "Breakout level ${:.2f}, volume confirming", entry))
                                : std::nullopt);
  w.end_object();
  out += "}";
  return out;
}

}  // namespace

// Public entry point: the same n and time rebuild the same alert row.
AlertRow market_alert(std::uint64_t n, UtcDateTime at) {
  Rng rng = rng_for(Feed::alerts, n);
  return make_alert(n, at, rng);
}

NewsContext market_news_context(std::uint64_t n, UtcDateTime at) {
  // Seeds from the alerts feed, because news contexts travel inside the alert feed's numbering.
  Rng rng = rng_for(Feed::alerts, n);
  return make_news_context(n, at, rng);
}

std::string_view feed_path(Feed feed) {
  switch (feed) {
    case Feed::alerts:
      return "/api/ws/alerts";
    case Feed::news:
      return "/api/ws/news";
    case Feed::patterns:
      return "/api/ws/patterns";
  }
  // Reached only for a value outside the three enumerators, and returns an empty path.
  return {};
}

std::string feed_message(Feed feed, std::uint64_t n, UtcDateTime now) {
  // Truncation comes first, so every generator and timestamp derived from now works in whole
  // milliseconds.
  now = to_millis(now);
  switch (feed) {
    case Feed::alerts:
      return alert_feed_message(n, now);
    case Feed::news:
      return news_feed_message(n, now);
    case Feed::patterns:
      return pattern_feed_message(n, now);
  }
  return {};
}

std::chrono::milliseconds feed_pause(Feed feed, std::uint64_t n) {
  // Its own seed, so the pace does not follow the content of the message.
  Rng rng(n * 0xA0761D6478BD642FULL + static_cast<std::uint64_t>(feed) + 0x5851F42D4C957F2DULL);
  const auto ms = [&](std::int64_t lo, std::int64_t hi) {
    return std::chrono::milliseconds(rng.between(lo, hi));
  };
  switch (feed) {
    case Feed::alerts:
      // Inclusive bounds in milliseconds: alerts 0.5–2 s, news 3–8 s, patterns 4–10 s.
      return ms(500, 2000);
    case Feed::news:
      return ms(3000, 8000);
    case Feed::patterns:
      return ms(4000, 10000);
  }
  // Reached only for a value outside the three enumerators.
  return std::chrono::seconds(1);
}

}  // namespace quistral::demo
