// Cost of the record mapping beside the bare JSON syntax parse of the same text, on a varied
// corpus of alert envelopes (the demo market's alerts in the forms feed servers write: every
// alert with seconds and a sub-second of its own in the server's zone, optional fields present,
// absent or null, texts and lists of real and varied length, numbers rounded or at full
// precision, keys the record does not know, members in an order of their own, "data" now and
// then before "type"). Reading is timed against a bare boost::json::basic_parser run with a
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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "demo_stream.hpp"
#include "feed_forms.hpp"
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

// The alert corpus: the demo market's alerts, each in a form of its own (feed_forms.hpp), a few
// hours apart through a year so that both offsets of a daylight zone occur.
std::vector<std::string> make_corpus(std::size_t count) {
  constexpr std::int64_t kStart = 1'735'828'200;  // 2025-01-02T14:30:00Z
  std::vector<std::string> texts;
  texts.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto n = static_cast<std::int64_t>(i);
    const quistral::UtcDateTime at{{kStart + n * 13'147 + (n * 7'919) % 13'000,
                                    static_cast<std::uint32_t>(n * 104'729 % 1'000'000'000)}};
    texts.push_back(quistral::demo::alert_envelope(quistral::demo::market_alert(i, at), i));
  }
  return texts;
}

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
  c.envelopes = make_corpus(alerts);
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
