/*
 * Writes an alert row or a news context as a type/data envelope, in a form drawn from a seed.
 * `envelope` makes one Form per message, and every later choice draws from that Form's Rng in a
 * fixed order: the form's habits, then member order, whether each member is written, and extra
 * keys. Changing the order of draws changes the output for every seed. `write_record` walks the
 * record's field descriptors, `write_value` recurses into optional, list and nested record values,
 * and time values are re-expressed in the form's zone.
 */
#include "feed_forms.hpp"

#include <array>
#include <numeric>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "demo_rng.hpp"
#include "json/datetime.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

namespace quistral::demo {
namespace {

// Zones a server may write its date-times in: UTC, New York in winter and in summer, Central
// Europe, India, Tokyo, Los Angeles in summer.
constexpr std::array<std::int32_t, 8> kOffsets{0,        -5 * 3600,       -4 * 3600, 3600,
                                               2 * 3600, 5 * 3600 + 1800, 9 * 3600,  -7 * 3600};

enum class Order { declared, few_swaps, shuffled };
enum class Nones { null, absent, mixed };

// One server's habits, drawn for one message.
struct Form {
  // The seed is multiplied and offset before it reaches Rng, so a zero seed still starts from a
  // nonzero state. The six draws below happen in this order.
  explicit Form(std::uint64_t seed) : rng(seed * 0x9FB21C651E98DF25ULL + 0x2545F4914F6CDD1DULL) {
    const double order_draw = rng.unit();
    // 30% keep declared order, 30% a few swaps, 40% a full shuffle; a draw of 0.45 gives
    // few_swaps.
    order = order_draw < 0.3   ? Order::declared
            : order_draw < 0.6 ? Order::few_swaps
                               : Order::shuffled;
    const double nones_draw = rng.unit();
    // 40% write empty optionals as null, 30% leave them out, 30% decide per member.
    nones = nones_draw < 0.4 ? Nones::null : nones_draw < 0.7 ? Nones::absent : Nones::mixed;
    defaults_written = rng.chance(0.5);
    offset_seconds = rng.pick(std::span<const std::int32_t>(kOffsets));
    data_first = rng.chance(0.15);
    unknown_keys = rng.chance(0.35);
  }

  Rng rng;
  Order order;
  Nones nones;
  bool defaults_written;  // empty lists and false flags that the reader would default
  std::int32_t offset_seconds;
  bool data_first;
  bool unknown_keys;
};

// Returns a permutation of field indices. Fewer than two fields returns the identity without
// drawing. With three fields and few_swaps, each of the three rounds swaps a random position with
// another in [0, 2], and a round that picks the same index twice changes nothing. Shuffled is a
// Fisher–Yates pass with k running from count-1 down to 1.
std::vector<std::size_t> member_order(std::size_t count, Form& form) {
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (count < 2) return order;
  const auto swap_with = [&](std::size_t k) {
    return static_cast<std::size_t>(form.rng.next() % (k + 1));
  };
  switch (form.order) {
    case Order::declared:
      break;
    case Order::few_swaps:
      for (int i = 0; i < 3; ++i) {
        const auto k = static_cast<std::size_t>(form.rng.next() % count);
        std::swap(order[k], order[swap_with(count - 1)]);
      }
      break;
    case Order::shuffled:
      for (std::size_t k = count - 1; k > 0; --k) std::swap(order[k], order[swap_with(k)]);
      break;
  }
  return order;
}

// Whether a member goes out at all: what the reader would make of an absent key is the same
// record, so either is a fair form.
bool written(const json::FieldDesc& f, const void* member, Form& form) {
  // A present optional is always written. An empty one is written as null in the null form, left
  // out in the absent form, and decided 50/50 in the mixed form. A list or boolean can only be
  // left out when its read rule is defaulted and it is empty or false; for a boolean, set_default
  // must also be unset.
  switch (f.ops->kind) {
    case json::Kind::optional:
      if (f.ops->get(member) != nullptr) return true;
      if (form.nones == Nones::mixed) return form.rng.chance(0.5);
      return form.nones == Nones::null;
    case json::Kind::list:
      return f.read != json::ReadRule::defaulted || f.ops->size(member) > 0 ||
             form.defaults_written;
    case json::Kind::boolean:
      return f.read != json::ReadRule::defaulted || f.set_default ||
             *static_cast<const bool*>(member) || form.defaults_written;
    default:
      return true;
  }
}

void write_record(json::Writer& w, const json::RecordDesc& desc, const void* record, Form& form,
                  bool top);

void write_value(json::Writer& w, const json::ValueOps& ops, const void* value, Form& form) {
  switch (ops.kind) {
    case json::Kind::local_time: {
      const auto& t = *static_cast<const LocalDateTime*>(value);
      // Both time kinds are written as the same instant in the form's offset, so a LocalDateTime's
      // own offset does not appear in the text.
      w.string(format_rfc3339(LocalDateTime{t.instant, form.offset_seconds}));
      break;
    }
    case json::Kind::utc_time: {
      const auto& t = *static_cast<const UtcDateTime*>(value);
      w.string(format_rfc3339(LocalDateTime{t.instant, form.offset_seconds}));
      break;
    }
    case json::Kind::optional:
      // Reached with an empty optional only when `written` chose to keep it, which gives the null
      // form.
      if (const void* inner = ops.get(value)) {
        write_value(w, *ops.inner(), inner, form);
      } else {
        w.null();
      }
      break;
    case json::Kind::list: {
      w.begin_array();
      const std::size_t n = ops.size(value);
      for (std::size_t i = 0; i < n; ++i) write_value(w, *ops.inner(), ops.at(value, i), form);
      w.end_array();
      break;
    }
    case json::Kind::record:
      write_record(w, ops.record(), value, form, false);
      break;
    default:
      w.value(ops, value);
  }
}

// A key the record does not declare, as servers add them for their own use.
void unknown_member(json::Writer& w, Form& form) {
  switch (form.rng.next() % 4) {
    case 0:
      w.key("id");
      // An id between 10,000,000 and 99,999,999.
      w.uint64(10'000'000 + form.rng.next() % 90'000'000);
      break;
    case 1:
      w.key("server_meta");
      w.begin_object();
      w.key("region");
      w.string(form.rng.chance(0.5) ? "us-east-1" : "us-east-2");
      w.key("shard");
      w.uint64(form.rng.next() % 64);
      w.key("tags");
      w.begin_array();
      w.string("live");
      w.string("scored");
      w.end_array();
      w.key("trace");
      w.string(fmt::format("{:016x}{:016x}", form.rng.next(), form.rng.next()));
      w.end_object();
      break;
    case 2:
      w.key("score_components");
      w.begin_array();
      for (const double part : {0.25, 0.5, 0.125, 1.0}) w.f64(part);
      w.end_array();
      break;
    default:
      w.key("schema_version");
      w.uint64(3);
      break;
  }
}

void write_record(json::Writer& w, const json::RecordDesc& desc, const void* record, Form& form,
                  bool top) {
  std::size_t unknown = 0;
  // Only the top-level data object gets extra keys, one or two of them.
  if (top && form.unknown_keys) unknown = 1 + form.rng.next() % 2;
  w.begin_object();
  for (const std::size_t i : member_order(desc.fields.size(), form)) {
    const json::FieldDesc& f = desc.fields[i];
    const void* member = f.cmember(record);
    // Each declared field has a 10% chance of an extra key before it. This check comes before
    // `written`, so the extra key may sit where a skipped field would have gone.
    if (unknown > 0 && form.rng.chance(0.1)) {
      unknown_member(w, form);
      --unknown;
    }
    if (!written(f, member, form)) continue;
    w.key(f.key);
    write_value(w, *f.ops, member, form);
  }
  // Any extra keys still owed go at the end, so the drawn count is always written.
  for (; unknown > 0; --unknown) unknown_member(w, form);
  w.end_object();
}

template <typename Record>
std::string envelope(std::string_view tag, const Record& record, std::uint64_t form_seed) {
  Form form(form_seed);
  std::string out;
  json::Writer w(out);
  w.begin_object();
  const auto data = [&] {
    w.key("data");
    write_record(w, json::ops_for<Record>().record(), &record, form, true);
  };
  // In 15% of forms "data" comes before "type".
  if (form.data_first) data();
  w.key("type");
  w.string(tag);
  if (!form.data_first) data();
  w.end_object();
  return out;
}

}  // namespace

std::string alert_envelope(const AlertRow& row, std::uint64_t form_seed) {
  return envelope("Alert", row, form_seed);
}

std::string news_context_envelope(const NewsContext& context, std::uint64_t form_seed) {
  return envelope("NewsContext", context, form_seed);
}

}  // namespace quistral::demo
