#pragma once

// What the readers and the compact writer work out once for each record description, so that no
// read or write has to: where a key leads, each member's written prefix, and where and in which
// form each member lies for the direct reader and the compact writer. Built by make_record with
// the description; internal to the json folder.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"

namespace quistral::json::detail {

class RecordPlan {
 public:
  // One member as the direct reader and the compact writer reach it: a scalar of `kind`, held in
  // a std::optional or not, or a list of texts, `offset` bytes into the record.
  struct Slot {
    Kind kind = Kind::text;
    bool optional = false;
    bool text_list = false;
    std::size_t offset = 0;
  };

  // `sample`, when there is one, is a record of the described type: it shows where each member
  // lies.
  RecordPlan(const std::vector<FieldDesc>& fields, const void* sample);

  // Index of the field named `key` (exact, case-sensitive), or -1. Keys mostly arrive in
  // declaration order, so the field `expected` is tried first.
  [[gnu::always_inline]] int find(std::string_view key, std::size_t expected) const noexcept {
    const Words w = words_of(key);
    if (expected < words_.size() && matches(expected, key, w)) return static_cast<int>(expected);
    return find_by_hash(key, w);
  }
  int find(std::string_view key) const noexcept { return find_by_hash(key, words_of(key)); }

  // The compact writer's `"key":` of each field. At least kPrefixReadable bytes may be read from
  // its start, so that a short prefix is copied as one block of that size.
  static constexpr std::size_t kPrefixReadable = 32;
  std::string_view member_prefix(std::size_t field) const noexcept {
    return {prefixes_.data() + field * prefix_stride_, prefix_sizes_[field]};
  }

  // Each field's member, for reading and writing member by member; empty when some field has
  // another form (an optional list, a list of other than texts, a nested record), which the
  // builder and the general writer alone handle, or when the record's layout is not known.
  const std::vector<Slot>& direct() const noexcept { return direct_; }

  // One bit per field, in declaration order: the required fields.
  std::uint64_t required() const noexcept { return required_; }
  // The optional members that a record just made holds as none.
  std::uint64_t starts_none() const noexcept { return starts_none_; }
  // The fields left out of a record just made that still need their read rule's value: defaults,
  // and optional members that do not start as none.
  std::uint64_t set_when_absent() const noexcept { return set_when_absent_; }

 private:
  // A key's size with its first and last eight bytes, or four on keys under eight (the two
  // overlap on short keys), or its first, middle and last byte on keys under four: enough to
  // tell keys of up to 16 bytes apart, and the bytes the hash is made of.
  struct Words {
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    std::size_t size = 0;
  };

  [[gnu::always_inline]] static Words words_of(std::string_view key) noexcept {
    Words w;
    const std::size_t n = key.size();
    const char* p = key.data();
    w.size = n;
    if (n >= 8) {
      std::memcpy(&w.head, p, 8);
      std::memcpy(&w.tail, p + n - 8, 8);
    } else if (n >= 4) {
      std::uint32_t head = 0;
      std::uint32_t tail = 0;
      std::memcpy(&head, p, 4);
      std::memcpy(&tail, p + n - 4, 4);
      w.head = head;
      w.tail = tail;
    } else if (n > 0) {
      const auto byte = [p](std::size_t i) {
        return std::uint64_t{static_cast<unsigned char>(p[i])};
      };
      w.head = byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16;
    }
    return w;
  }

  [[gnu::always_inline]] bool matches(std::size_t field, std::string_view key,
                                      const Words& w) const noexcept {
    const Words& expected = words_[field];
    if (expected.head != w.head || expected.tail != w.tail || expected.size != w.size) {
      return false;
    }
    return w.size <= 16 || same_middle(keys_[field], key);
  }

  // Home slot of a key: the words multiplied by the seed chosen for this record, top bits.
  [[gnu::always_inline]] std::size_t home(const Words& w) const noexcept {
    return static_cast<std::size_t>(((w.head ^ std::rotl(w.tail, 29) ^ w.size) * seed_) >> shift_);
  }

  [[gnu::always_inline]] int find_by_hash(std::string_view key, const Words& w) const noexcept {
    for (std::size_t i = home(w);; i = (i + 1) & mask_) {
      const std::uint8_t slot = slots_[i];
      if (slot == 0) return -1;
      if (matches(slot - 1u, key, w)) return slot - 1;
    }
  }

  // Bytes 8 up to size - 8 of two keys of one size above 16, eight at a time.
  static bool same_middle(std::string_view a, std::string_view b) noexcept;

  std::vector<std::string_view> keys_;
  std::vector<Words> words_;
  // Open-addressed table of field index + 1 (0 empty), a few times larger than the field count,
  // and the seed that sends every key to a slot of its own where one was found.
  std::vector<std::uint8_t> slots_;
  std::uint64_t seed_ = 1;
  unsigned shift_ = 61;
  std::size_t mask_ = 0;
  // The prefixes one after another, each at the start of a stride of at least kPrefixReadable.
  std::string prefixes_;
  std::size_t prefix_stride_ = kPrefixReadable;
  std::vector<std::size_t> prefix_sizes_;
  std::vector<Slot> direct_;
  std::uint64_t required_ = 0;
  std::uint64_t starts_none_ = 0;
  std::uint64_t set_when_absent_ = 0;
};

inline const RecordPlan& plan_of(const RecordDesc& desc) {
  return *desc.plan;
}

}  // namespace quistral::json::detail
