#pragma once

// Records mapped to JSON by a field table.
//
// A record is a plain struct. Its JSON mapping is one specialisation of `json::Mapping` that
// lists the fields in declaration order (which is the written key order and the position order
// of the array form). The member type picks the JSON form: std::string (text), char32_t (one
// character), bool, the fixed-width integers, double, float, LocalDateTime / UtcDateTime,
// std::optional<T>, std::vector<T>, enumerations with a `json::EnumMapping`, and other mapped
// records. Options after the key set the read rule (required unless told otherwise) and the
// write rule (always unless told otherwise):
//
//   struct Quote {
//     std::string symbol;
//     std::optional<double> bid;
//     std::vector<std::string> tags;
//     bool live = true;
//   };
//
//   template <>
//   struct json::Mapping<Quote> {
//     static json::RecordDesc describe() {
//       return json::record<Quote>("Quote", {
//           json::field<&Quote::symbol>("symbol"),
//           json::field<&Quote::bid>("bid", json::optional, json::omit_if_none),
//           json::field<&Quote::tags>("tags", json::defaulted(), json::omit_if_empty),
//           json::field<&Quote::live>("live", json::defaulted(true)),
//       });
//     }
//   };
//
//   Expected<Quote> q = json::read<Quote>(R"({"symbol":"ABC","bid":1.5})");
//   std::string text = json::write(*q);   // {"symbol":"ABC","bid":1.5,"live":true}
//
// Read rules: `required` (the key must be there; in the array form the position must be
// there), `optional` (std::optional member: absent or null is none, but the array form must
// hold the position), `optional_tail` (like optional, and the array form may end before it),
// `defaulted(value)` (absent gives the value, or a value-initialised member without one; the
// array form may end before it; null is an error). Write rules: `always`, `omit_if_none`,
// `omit_if_empty`, `never_written`.
//
// Readers never return a partly read record. Text readers put " at line L column C" after the
// message; readers of an already parsed boost::json::value (command arguments) give none.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/datetime.hpp"
#include "util/expected.hpp"

namespace boost::json {
class value;
}

namespace quistral::json {

// Specialise for each record: `static RecordDesc describe();`.
template <typename T>
struct Mapping;

// Specialise for each enumeration: `static constexpr std::array<std::string_view, N> names`,
// the value names in declaration order. The enumerators must be 0 .. N-1 in that order.
template <typename E>
struct EnumMapping;

enum class ReadRule : std::uint8_t { required, optional, optional_tail, defaulted };
enum class WriteRule : std::uint8_t { always, omit_if_none, omit_if_empty, never_written };

enum class Kind : std::uint8_t {
  text,
  character,
  boolean,
  i8,
  i16,
  i32,
  i64,
  u8,
  u16,
  u32,
  u64,
  f64,
  f32,
  local_time,
  utc_time,
  enumeration,
  optional,
  list,
  record,
};

struct RecordDesc;

namespace detail {
class RecordPlan;
}

// How one C++ type is read and written, without templates on the hot path.
struct ValueOps {
  Kind kind = Kind::text;
  const ValueOps* (*inner)() = nullptr;                   // optional, list
  const RecordDesc& (*record)() = nullptr;                // record
  std::span<const std::string_view> names;                // enumeration
  void* (*emplace)(void*) = nullptr;                      // optional: make it hold a value
  void (*reset)(void*) = nullptr;                         // optional: none; list: clear
  const void* (*get)(const void*) = nullptr;              // optional: the value or nullptr
  void* (*push)(void*) = nullptr;                         // list: append a default element
  std::size_t (*size)(const void*) = nullptr;             // list
  const void* (*at)(const void*, std::size_t) = nullptr;  // list
  void (*set_index)(void*, std::size_t) = nullptr;        // enumeration
  std::size_t (*index)(const void*) = nullptr;            // enumeration
};

struct FieldDesc {
  std::string_view key;
  const ValueOps* ops = nullptr;
  void* (*member)(void* record) = nullptr;
  const void* (*cmember)(const void* record) = nullptr;
  ReadRule read = ReadRule::required;
  WriteRule write = WriteRule::always;
  std::function<void(void*)> set_default;  // defaulted fields with a stated value
};

struct RecordDesc {
  std::string_view name;
  std::vector<FieldDesc> fields;
  std::string expecting;         // "struct Quote"
  std::string expecting_length;  // "struct Quote with 4 elements"
  bool array_form = true;
  // What the json sources work out once for reading and writing this record; made with it.
  std::shared_ptr<const detail::RecordPlan> plan;
};

// Builds the description; `fields` in declaration order (at most 64). `sample`, a record of the
// described type where there is one, shows where each member lies.
RecordDesc make_record(std::string_view name, std::vector<FieldDesc> fields,
                       const void* sample = nullptr);

namespace detail {

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <typename T>
const ValueOps* ops_of();

inline ValueOps with_kind(Kind kind) {
  ValueOps ops;
  ops.kind = kind;
  return ops;
}

template <typename T>
struct OpsBuilder {
  static ValueOps make() {
    if constexpr (std::is_same_v<T, std::string>) {
      return with_kind(Kind::text);
    } else if constexpr (std::is_same_v<T, char32_t>) {
      return with_kind(Kind::character);
    } else if constexpr (std::is_same_v<T, bool>) {
      return with_kind(Kind::boolean);
    } else if constexpr (std::is_same_v<T, std::int8_t>) {
      return with_kind(Kind::i8);
    } else if constexpr (std::is_same_v<T, std::int16_t>) {
      return with_kind(Kind::i16);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
      return with_kind(Kind::i32);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      return with_kind(Kind::i64);
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
      return with_kind(Kind::u8);
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
      return with_kind(Kind::u16);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
      return with_kind(Kind::u32);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      return with_kind(Kind::u64);
    } else if constexpr (std::is_same_v<T, double>) {
      return with_kind(Kind::f64);
    } else if constexpr (std::is_same_v<T, float>) {
      return with_kind(Kind::f32);
    } else if constexpr (std::is_same_v<T, LocalDateTime>) {
      return with_kind(Kind::local_time);
    } else if constexpr (std::is_same_v<T, UtcDateTime>) {
      return with_kind(Kind::utc_time);
    } else if constexpr (std::is_enum_v<T>) {
      ValueOps ops = with_kind(Kind::enumeration);
      ops.names = std::span<const std::string_view>(EnumMapping<T>::names);
      ops.set_index = [](void* p, std::size_t i) { *static_cast<T*>(p) = static_cast<T>(i); };
      ops.index = [](const void* p) { return static_cast<std::size_t>(*static_cast<const T*>(p)); };
      return ops;
    } else if constexpr (is_optional<T>::value) {
      using U = typename T::value_type;
      ValueOps ops = with_kind(Kind::optional);
      ops.inner = &ops_of<U>;
      ops.emplace = [](void* p) -> void* { return &static_cast<T*>(p)->emplace(); };
      ops.reset = [](void* p) { static_cast<T*>(p)->reset(); };
      ops.get = [](const void* p) -> const void* {
        const auto& o = *static_cast<const T*>(p);
        return o ? &*o : nullptr;
      };
      return ops;
    } else if constexpr (is_vector<T>::value) {
      using U = typename T::value_type;
      ValueOps ops = with_kind(Kind::list);
      ops.inner = &ops_of<U>;
      ops.push = [](void* p) -> void* { return &static_cast<T*>(p)->emplace_back(); };
      ops.reset = [](void* p) { static_cast<T*>(p)->clear(); };
      ops.size = [](const void* p) { return static_cast<const T*>(p)->size(); };
      ops.at = [](const void* p, std::size_t i) -> const void* {
        return &(*static_cast<const T*>(p))[i];
      };
      return ops;
    } else {
      ValueOps ops = with_kind(Kind::record);
      ops.record = []() -> const RecordDesc& {
        static const RecordDesc desc = Mapping<T>::describe();
        return desc;
      };
      return ops;
    }
  }
};

template <typename T>
const ValueOps* ops_of() {
  static const ValueOps ops = OpsBuilder<T>::make();
  return &ops;
}

template <auto Member>
struct MemberOf;
template <typename R, typename M, M R::*Member>
struct MemberOf<Member> {
  using Record = R;
  using Type = M;
};

}  // namespace detail

// The ValueOps of a mapped type (record, list of records, enumeration, scalar, ...).
template <typename T>
const ValueOps& ops_for() {
  return *detail::ops_of<T>();
}

// Read-rule and write-rule options of `field`.
struct RequiredTag {};
struct OptionalTag {};
struct OptionalTailTag {};
template <typename T>
struct DefaultTag {
  T value;
};
struct ValueInitTag {};

inline constexpr RequiredTag required{};
inline constexpr OptionalTag optional{};
inline constexpr OptionalTailTag optional_tail{};
inline constexpr WriteRule always = WriteRule::always;
inline constexpr WriteRule omit_if_none = WriteRule::omit_if_none;
inline constexpr WriteRule omit_if_empty = WriteRule::omit_if_empty;
inline constexpr WriteRule never_written = WriteRule::never_written;

// Absent gives a value-initialised member (empty text or list, false, 0).
inline ValueInitTag defaulted() {
  return {};
}
// Absent gives `value`.
template <typename T>
DefaultTag<T> defaulted(T value) {
  return {std::move(value)};
}
inline DefaultTag<std::string> defaulted(const char* value) {
  return {std::string(value)};
}

template <auto Member, typename... Options>
FieldDesc field(std::string_view key, Options... options) {
  using Info = detail::MemberOf<Member>;
  using R = typename Info::Record;
  using M = typename Info::Type;
  static_assert(detail::is_optional<M>::value || !((std::is_same_v<Options, OptionalTag> ||
                                                    std::is_same_v<Options, OptionalTailTag>) ||
                                                   ...),
                "optional and optional_tail need a std::optional member");
  FieldDesc f;
  f.key = key;
  f.ops = detail::ops_of<M>();
  f.member = [](void* r) -> void* { return &(static_cast<R*>(r)->*Member); };
  f.cmember = [](const void* r) -> const void* { return &(static_cast<const R*>(r)->*Member); };
  auto apply = [&f](auto option) {
    using O = decltype(option);
    if constexpr (std::is_same_v<O, RequiredTag>) {
      f.read = ReadRule::required;
    } else if constexpr (std::is_same_v<O, OptionalTag>) {
      f.read = ReadRule::optional;
    } else if constexpr (std::is_same_v<O, OptionalTailTag>) {
      f.read = ReadRule::optional_tail;
    } else if constexpr (std::is_same_v<O, ValueInitTag>) {
      f.read = ReadRule::defaulted;
      f.set_default = [](void* p) { *static_cast<M*>(p) = M{}; };
    } else if constexpr (std::is_same_v<O, WriteRule>) {
      f.write = option;
    } else {
      f.read = ReadRule::defaulted;
      M value(std::move(option.value));
      f.set_default = [value = std::move(value)](void* p) { *static_cast<M*>(p) = value; };
    }
  };
  (void)apply;
  (apply(std::move(options)), ...);
  return f;
}

template <typename R>
RecordDesc record(std::string_view name, std::initializer_list<FieldDesc> fields) {
  if constexpr (std::is_default_constructible_v<R>) {
    const R sample{};
    return make_record(name, std::vector<FieldDesc>(fields), &sample);
  } else {
    return make_record(name, std::vector<FieldDesc>(fields));
  }
}

namespace detail {
Expected<void> read_text(std::string_view text, const ValueOps& ops, void* target);
Expected<void> read_parsed(const boost::json::value& value, const ValueOps& ops, void* target);
// Reads the member `key` of the JSON object `text` straight from the text, so the target's own
// rules hold where a parsed value would hide them (a repeated key fails; the nesting limit counts
// from the member's value). False when the object has no such key; errors carry no position.
Expected<bool> read_member(std::string_view text, std::string_view key, const ValueOps& ops,
                           void* target);
void write_compact(std::string& out, const ValueOps& ops, const void* value);
void write_pretty(std::string& out, const ValueOps& ops, const void* value);
}  // namespace detail

// Reads the whole text as one T; only whitespace may follow.
template <typename T>
Expected<T> read(std::string_view text) {
  T value{};
  if (auto r = detail::read_text(text, ops_for<T>(), &value); !r) return r.error();
  return value;
}

// Reads T from an already parsed value (command arguments); errors carry no position.
template <typename T>
Expected<T> read_value(const boost::json::value& parsed) {
  T value{};
  if (auto r = detail::read_parsed(parsed, ops_for<T>(), &value); !r) return r.error();
  return value;
}

// Compact text: no whitespace, keys in declaration order.
template <typename T>
std::string write(const T& value) {
  std::string out;
  detail::write_compact(out, ops_for<T>(), &value);
  return out;
}

// Appends the compact text of `value` to `out`.
template <typename T>
void append(std::string& out, const T& value) {
  detail::write_compact(out, ops_for<T>(), &value);
}

// Indented text: two spaces per level, `"key": value`, one member or element per line.
template <typename T>
std::string write_pretty(const T& value) {
  std::string out;
  detail::write_pretty(out, ops_for<T>(), &value);
  return out;
}

}  // namespace quistral::json
