#pragma once

// Feed envelopes: a JSON object with the tag "type" and the content "data" (in either order;
// content that comes before its tag is buffered until the tag is known), or a two-element array
// of tag and content. The variants of an envelope are the alternatives of a std::variant, in
// declaration order:
//
//   using NewsServerMessage = std::variant<NewsArticleMessage, FeedStatus, FeedPing>;
//   const json::EnvelopeDesc& desc = json::envelope<NewsServerMessage>("NewsServerMessage", {
//       json::record_variant<NewsServerMessage, 0>("Article"),
//       json::status_variant<NewsServerMessage, 1>("Status", "NewsServerMessage"),
//       json::unit_variant<NewsServerMessage, 2>("Ping", "NewsServerMessage"),
//   });
//   Expected<NewsServerMessage> m = json::read_envelope<NewsServerMessage>(text, desc);

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/record.hpp"

namespace quistral::json {

enum class ContentKind : std::uint8_t {
  record,     // one record, read straight from the text when the tag came first
  flattened,  // an object whose keys are the record's keys, gathered whole before reading
  unit,       // no content: "data" absent or null
};

struct EnvelopeVariant {
  std::string_view tag;
  ContentKind content = ContentKind::record;
  const ValueOps* ops = nullptr;                      // record and flattened content
  std::shared_ptr<const RecordDesc> record_override;  // a content record read under another name
  void* (*emplace)(void* message) = nullptr;          // selects the variant, returns its content
  // The same for a message just made: an alternative it already holds is used as it stands.
  void* (*select)(void* message) = nullptr;
  std::string expecting;  // flattened: "struct XWrapper"; unit: "unit variant E::Ping"
};

struct EnvelopeDesc {
  std::string name;
  std::vector<EnvelopeVariant> variants;
  std::string expecting;  // "adjacently tagged enum E"
};

EnvelopeDesc make_envelope(std::string_view name, std::vector<EnvelopeVariant> variants);

namespace detail {
// `message` is a message just made (default-constructed).
Expected<void> read_envelope(std::string_view text, const EnvelopeDesc& desc, void* message);
// The general reader alone, without the direct reader's quicker road for the usual form.
Expected<void> read_envelope_with_builder(std::string_view text, const EnvelopeDesc& desc,
                                          void* message);

template <typename Message, std::size_t I>
void* emplace_alternative(void* message) {
  return &static_cast<Message*>(message)->template emplace<I>();
}

template <typename Message, std::size_t I>
void* select_alternative(void* message) {
  auto& m = *static_cast<Message*>(message);
  if (m.index() == I) return &std::get<I>(m);
  return &m.template emplace<I>();
}
}  // namespace detail

template <typename Message>
EnvelopeDesc envelope(std::string_view name, std::initializer_list<EnvelopeVariant> variants) {
  return make_envelope(name, std::vector<EnvelopeVariant>(variants));
}

// A variant whose content is its record (object or array form).
template <typename Message, std::size_t I>
EnvelopeVariant record_variant(std::string_view tag) {
  using Content = std::variant_alternative_t<I, Message>;
  EnvelopeVariant v;
  v.tag = tag;
  v.content = ContentKind::record;
  v.ops = &ops_for<Content>();
  v.emplace = &detail::emplace_alternative<Message, I>;
  v.select = &detail::select_alternative<Message, I>;
  return v;
}

// A variant whose content is an object holding the record's keys directly (a wrapper record with
// no key of its own): always gathered whole, object form only.
template <typename Message, std::size_t I>
EnvelopeVariant flattened_variant(std::string_view tag, std::string_view wrapper_name) {
  EnvelopeVariant v = record_variant<Message, I>(tag);
  v.content = ContentKind::flattened;
  v.expecting = "struct " + std::string(wrapper_name);
  return v;
}

// A struct variant: an object with the content record's fields, no array form, named
// "struct variant E::Tag" in errors.
template <typename Message, std::size_t I>
EnvelopeVariant status_variant(std::string_view tag, std::string_view envelope_name) {
  using Content = std::variant_alternative_t<I, Message>;
  EnvelopeVariant v = record_variant<Message, I>(tag);
  auto desc = std::make_shared<RecordDesc>(Mapping<Content>::describe());
  desc->expecting = "struct variant " + std::string(envelope_name) + "::" + std::string(tag);
  desc->array_form = false;
  v.record_override = std::move(desc);
  return v;
}

// A unit variant: "data" absent or null.
template <typename Message, std::size_t I>
EnvelopeVariant unit_variant(std::string_view tag, std::string_view envelope_name) {
  EnvelopeVariant v;
  v.tag = tag;
  v.content = ContentKind::unit;
  v.emplace = &detail::emplace_alternative<Message, I>;
  v.expecting = "unit variant " + std::string(envelope_name) + "::" + std::string(tag);
  return v;
}

// Reads one whole message text; only whitespace may follow the envelope.
template <typename Message>
Expected<Message> read_envelope(std::string_view text, const EnvelopeDesc& desc) {
  // Read where the result stands: a message is large, and one return lets it be built in place.
  Expected<Message> result(std::in_place);
  if (auto r = detail::read_envelope(text, desc, &*result); !r) result = r.error();
  return result;
}

}  // namespace quistral::json
