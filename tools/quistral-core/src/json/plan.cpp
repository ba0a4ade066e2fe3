/*
 * Works out, once per record description, what the readers and the compact writer need. It builds
 * the key table, the quoted `"key":` prefixes, the bit masks of read rules and the member slots.
 * The key table is open-addressed, and its multiplier seed is picked from a fixed splitmix64
 * sequence. The masks and slots are read off `sample`, when one is given, and member offsets are
 * measured against it. make_record checks the field count, fills in the error names and attaches a
 * shared plan to the description it returns.
 */
#include "json/plan.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "json/writer.hpp"

namespace quistral::json {

namespace detail {

namespace {

// The seeds tried for the key table: a fixed sequence (splitmix64), so every run builds the same
// table.
std::uint64_t next_seed(std::uint64_t& state) {
  // Or-ing in 1 keeps every seed odd, so multiplying by it maps distinct 64-bit values to distinct
  // products before home() keeps the top bits.
  std::uint64_t z = state += 0x9E3779B97F4A7C15u;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return (z ^ (z >> 31)) | 1u;
}

// Bounds the seed search; when no seed in this many gives every key its own home slot, the one
// with the fewest shared homes is kept.
constexpr int kSeedsTried = 4096;

}  // namespace

bool RecordPlan::same_middle(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = a.size();
  // Callers reach this only for two keys of one size above 16. Example, n = 30: i = 8 compares
  // bytes 8..15, and i = 16 is clamped to 14 and compares bytes 14..21. With n = 20, the single
  // word starts at 4.
  for (std::size_t i = 8; i < n - 8; i += 8) {
    // The last word overlaps the one before it rather than reading past the middle.
    const std::size_t at = i < n - 16 ? i : n - 16;
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a.data() + at, 8);
    std::memcpy(&y, b.data() + at, 8);
    if (x != y) return false;
  }
  return true;
}

RecordPlan::RecordPlan(const std::vector<FieldDesc>& fields, const void* sample) {
  std::vector<std::string> prefixes;
  for (const FieldDesc& f : fields) {
    keys_.push_back(f.key);
    words_.push_back(words_of(f.key));
    std::string prefix;
    append_quoted(prefix, f.key);
    prefix += ':';
    // The stride is the longest prefix or kPrefixReadable, whichever is larger. Every prefix then
    // starts at least that many bytes before the end of prefixes_, the last one included.
    prefix_stride_ = std::max(prefix_stride_, prefix.size());
    prefix_sizes_.push_back(prefix.size());
    prefixes.push_back(std::move(prefix));
  }
  prefixes_.assign(prefixes.size() * prefix_stride_, '\0');
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    prefixes_.replace(i * prefix_stride_, prefixes[i].size(), prefixes[i]);
  }

  // Four slots or more per key, and the seed under which the fewest keys share a home slot
  // (mostly none: a key is then found at its first slot).
  unsigned bits = 3;
  while ((std::size_t{1} << bits) < fields.size() * 4) ++bits;
  // Example: 5 fields need 20 slots, so bits = 5, which gives 32 slots, shift_ = 59 and mask_ =
  // 31. The table never has fewer than 8 slots, so it always keeps empty slots and a probe always
  // ends.
  const std::size_t size = std::size_t{1} << bits;
  shift_ = 64 - bits;
  mask_ = size - 1;
  std::uint64_t state = 0;
  std::uint64_t best = 1;
  std::size_t fewest = SIZE_MAX;
  std::vector<std::uint8_t> taken(size);
  for (int attempt = 0; attempt < kSeedsTried && fewest != 0; ++attempt) {
    const std::uint64_t seed = next_seed(state);
    // home() reads seed_, so each candidate is stored before its keys are hashed.
    seed_ = seed;
    std::fill(taken.begin(), taken.end(), 0);
    std::size_t shared = 0;
    // A key counts as shared when an earlier key already took its home slot.
    for (const Words& w : words_) shared += taken[home(w)]++ != 0 ? 1 : 0;
    if (shared < fewest) {
      fewest = shared;
      best = seed;
    }
  }
  seed_ = best;
  // Linear probing stores index + 1, so 0 marks an empty slot that ends find_by_hash. A uint8_t
  // holds it because make_record allows at most 64 fields.
  slots_.assign(size, 0);
  for (std::size_t f = 0; f < words_.size(); ++f) {
    std::size_t i = home(words_[f]);
    while (slots_[i] != 0) i = (i + 1) & mask_;
    slots_[i] = static_cast<std::uint8_t>(f + 1);
  }

  for (std::size_t i = 0; i < fields.size(); ++i) {
    const FieldDesc& f = fields[i];
    // The 64-field limit in make_record keeps this shift within the word.
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (f.read == ReadRule::required) required_ |= bit;
    // Without a sample nothing is known of a record just made, so no field starts as none.
    const bool starts_none = sample != nullptr && f.ops->kind == Kind::optional &&
                             f.ops->get(f.cmember(sample)) == nullptr;
    if (starts_none) starts_none_ |= bit;
    // A field left out needs work only when the fresh record lacks its rule's value. That is a
    // default, or an optional member whose fresh value is not none.
    if (f.read == ReadRule::defaulted ||
        ((f.read == ReadRule::optional || f.read == ReadRule::optional_tail) && !starts_none)) {
      set_when_absent_ |= bit;
    }
  }

  // Without a sample the member offsets are unknown, so direct_ stays empty.
  if (sample == nullptr) return;
  for (const FieldDesc& f : fields) {
    Slot slot;
    const ValueOps* ops = f.ops;
    // One level of std::optional is unwrapped. A second level, a list other than a non-optional
    // list of texts, or a nested record clears every slot: direct_ is all or nothing.
    if (ops->kind == Kind::optional) {
      slot.optional = true;
      ops = ops->inner();
    }
    if (ops->kind == Kind::list && !slot.optional && ops->inner()->kind == Kind::text) {
      slot.text_list = true;
    } else if (ops->kind == Kind::optional || ops->kind == Kind::list ||
               ops->kind == Kind::record) {
      direct_.clear();
      break;
    }
    slot.kind = ops->kind;
    // The offset is the member's address minus the sample's address, which both readers and the
    // writer apply to any record of this type.
    slot.offset = static_cast<std::size_t>(static_cast<const char*>(f.cmember(sample)) -
                                           static_cast<const char*>(sample));
    direct_.push_back(slot);
  }
}

}  // namespace detail

// Example: a record "Point" with two fields gets "struct Point" and "struct Point with 2 elements"
// as its error names.
RecordDesc make_record(std::string_view name, std::vector<FieldDesc> fields, const void* sample) {
  if (fields.size() > 64) throw std::logic_error("a record maps at most 64 fields");
  RecordDesc d;
  d.name = name;
  d.fields = std::move(fields);
  d.expecting = "struct " + std::string(name);
  d.expecting_length = d.expecting + " with " + std::to_string(d.fields.size()) + " elements";
  d.plan = std::make_shared<const detail::RecordPlan>(d.fields, sample);
  return d;
}

}  // namespace quistral::json
