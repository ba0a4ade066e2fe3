// The usual feed message read straight into its record: an object whose first key is the tag and
// whose second is an object of the content record's own fields. Any other form, and anything the
// builder would refuse, stops this reader; the builder then reads the text again from the start
// and words the error. What this reader accepts it stores exactly as the builder would.

#include "json/direct_reader.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/builder.hpp"
#include "json/plan.hpp"

namespace quistral::json::detail {

namespace {

// Values of unknown keys are skipped to this depth; deeper ones go to the builder, which holds
// them to the nesting limit.
constexpr std::size_t kSkipDepthCap = 32;

// Each list field's length in the last message read on this thread, so that a list is mostly
// sized once. Only a hint: any wrong guess costs a reallocation at most. Lists vary from message
// to message, so a list that gets an element has room for a few at least; an empty one takes no
// room at all.
constexpr std::size_t kListHintCap = 64;
constexpr std::size_t kListRoomAtLeast = 4;

std::uint8_t& list_hint(std::size_t field) {
  thread_local std::array<std::uint8_t, 64> hints{};
  return hints[field];
}

class DirectHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  using ec_type = boost::system::error_code;
  using sv = boost::json::string_view;

  DirectHandler(const EnvelopeDesc& env, void* message) : env_(env), message_(message) {}

  bool finished() const { return step_ == Step::done; }

  bool on_document_begin(ec_type&) { return true; }
  bool on_document_end(ec_type&) { return true; }

  bool on_object_begin(ec_type& ec) {
    if (skipping()) return open_skipped(ec);
    if (step_ == Step::start) {
      step_ = Step::tag_key;
      return true;
    }
    if (step_ == Step::content_value) {
      step_ = Step::content;
      return true;
    }
    return stop(ec);
  }

  bool on_object_end(std::size_t, ec_type& ec) {
    if (skip_ > 0) return close_skipped();
    if (step_ == Step::content && pending_ < 0) return finish_content(ec);
    if (step_ == Step::after_content) {
      step_ = Step::done;
      return true;
    }
    return stop(ec);
  }

  bool on_array_begin(ec_type& ec) {
    if (skipping()) return open_skipped(ec);
    if (step_ != Step::content || pending_ < 0 || list_ != nullptr) return stop(ec);
    const auto field = static_cast<std::size_t>(pending_);
    if (!slots_[field].text_list) return stop(ec);
    list_ = static_cast<std::vector<std::string>*>(member(field));
    list_->clear();
    return true;
  }

  bool on_array_end(std::size_t, ec_type& ec) {
    if (skip_ > 0) return close_skipped();
    if (list_ == nullptr) return stop(ec);
    list_hint(static_cast<std::size_t>(pending_)) =
        static_cast<std::uint8_t>(std::min(list_->size(), kListHintCap));
    list_ = nullptr;
    return field_done();
  }

  bool on_key_part(sv s, std::size_t, ec_type&) { return add_part(s); }
  bool on_string_part(sv s, std::size_t, ec_type&) { return add_part(s); }

  [[gnu::always_inline]] bool on_key(sv s, std::size_t, ec_type& ec) {
    if (step_ == Step::content && skip_ == 0 && !has_parts_) {
      // The usual key: a field of the content record, whole in the text.
      const std::string_view key(s.data(), s.size());
      const int index = plan_->find(key, pos_);
      if (index < 0) {
        skip_value_ = true;
        return true;
      }
      if ((seen_ >> index & 1u) != 0) return stop(ec);  // a repeated field
      pending_ = index;
      return true;
    }
    return other_key(s, ec);
  }

  [[gnu::noinline]] bool other_key(sv s, ec_type& ec) {
    const std::string_view key = whole(s);
    if (skip_ > 0) return done_with_parts();
    bool ok = true;
    switch (step_) {
      case Step::tag_key:
        ok = key == "type";
        step_ = Step::tag;
        break;
      case Step::content_key:
        ok = key == "data";
        step_ = Step::content_value;
        break;
      case Step::content: {
        const int index = plan_->find(key, pos_);
        if (index < 0) {
          skip_value_ = true;
        } else if ((seen_ >> index & 1u) != 0) {
          ok = false;  // a repeated field
        } else {
          pending_ = index;
        }
        break;
      }
      default:
        ok = false;
    }
    done_with_parts();
    return ok || stop(ec);
  }

  [[gnu::always_inline]] bool on_string(sv s, std::size_t, ec_type& ec) {
    const std::string_view text = whole(s);
    bool ok = true;
    if (list_ != nullptr) {
      // Inside a list nothing is skipped: any nested value has already stopped this reader.
      if (list_->capacity() == 0) {
        list_->reserve(
            std::max<std::size_t>(list_hint(static_cast<std::size_t>(pending_)), kListRoomAtLeast));
      }
      list_->emplace_back(text);
    } else if (pending_ >= 0) {
      ok = store_text(static_cast<std::size_t>(pending_), text);
    } else if (step_ == Step::tag && !skipping()) {
      ok = select_variant(text);
    } else {
      ok = skip_scalar();
    }
    done_with_parts();
    return ok || stop(ec);
  }

  bool on_number_part(sv, ec_type&) { return true; }

  [[gnu::always_inline]] bool on_int64(std::int64_t v, sv s, ec_type& ec) {
    if (pending_ < 0 || list_ != nullptr) return skip_scalar() || stop(ec);
    if (v == 0 && s.starts_with('-')) return minus_zero({s.data(), s.size()}) || stop(ec);
    return store_integer(static_cast<std::size_t>(pending_), v) || stop(ec);
  }

  bool on_uint64(std::uint64_t v, sv, ec_type& ec) {
    if (pending_ < 0 || list_ != nullptr) return skip_scalar() || stop(ec);
    return store_integer(static_cast<std::size_t>(pending_), v) || stop(ec);
  }

  [[gnu::always_inline]] bool on_double(double v, sv s, ec_type& ec) {
    const std::string_view num(s.data(), s.size());
    const double d = exact_double(num, v);
    // Out of range even where it is skipped, as the builder's reader holds it.
    if (!std::isfinite(d)) return stop(ec);
    if (pending_ < 0 || list_ != nullptr) return skip_scalar() || stop(ec);
    return store_float(static_cast<std::size_t>(pending_), d, num) || stop(ec);
  }

  bool on_bool(bool b, ec_type& ec) {
    if (pending_ < 0 || list_ != nullptr) return skip_scalar() || stop(ec);
    const auto field = static_cast<std::size_t>(pending_);
    const RecordPlan::Slot& slot = slots_[field];
    if (slot.kind == Kind::boolean) {
      *place<bool>(slot, member(field)) = b;
      return field_done();
    }
    return other_bool(b) || stop(ec);
  }

  bool on_null(ec_type& ec) { return scalar(Token{Ev::null}) || stop(ec); }

  bool on_comment_part(sv, ec_type&) { return true; }
  bool on_comment(sv, ec_type&) { return true; }

 private:
  enum class Step : std::uint8_t {
    start,
    tag_key,        // "type" must come first
    tag,            // its value names the variant
    content_key,    // then "data"
    content_value,  // an object of the record's fields
    content,        // inside it
    after_content,  // the envelope must end here
    done,
  };

  bool skipping() const { return skip_value_ || skip_ > 0; }

  bool open_skipped(ec_type& ec) {
    skip_value_ = false;
    if (++skip_ > kSkipDepthCap) return stop(ec);
    return true;
  }

  bool close_skipped() {
    --skip_;
    return true;
  }

  // Hands the text to the builder.
  bool stop(ec_type& ec) {
    ec = boost::json::error::syntax;
    return false;
  }

  bool add_part(sv s) {
    parts_.append(s.data(), s.size());
    has_parts_ = true;
    return true;
  }

  std::string_view whole(sv s) {
    if (!has_parts_) return {s.data(), s.size()};
    parts_.append(s.data(), s.size());
    return parts_;
  }

  bool done_with_parts() {
    parts_.clear();
    has_parts_ = false;
    return true;
  }

  bool select_variant(std::string_view tag) {
    for (const EnvelopeVariant& v : env_.variants) {
      if (v.tag != tag) continue;
      if (v.content == ContentKind::unit) return false;
      if (v.record_override != nullptr) {
        desc_ = v.record_override.get();
      } else if (v.ops->kind == Kind::record) {
        desc_ = &v.ops->record();
      } else {
        return false;
      }
      plan_ = &plan_of(*desc_);
      if (plan_->direct().empty() || v.select == nullptr) return false;
      slots_ = plan_->direct().data();
      target_ = v.select(message_);
      step_ = Step::content_key;
      return true;
    }
    return false;
  }

  void* member(std::size_t field) const {
    return static_cast<char*>(target_) + slots_[field].offset;
  }

  // The member's own storage, or that of the std::optional holding it, made to hold a value.
  template <typename T>
  static T* place(const RecordPlan::Slot& slot, void* member) {
    if (slot.optional) return &static_cast<std::optional<T>*>(member)->emplace();
    return static_cast<T*>(member);
  }

  // A scalar outside any field: the value of an unknown key is skipped; anywhere else it does
  // not belong.
  bool skip_scalar() {
    if (skip_value_) {
      skip_value_ = false;
      return true;
    }
    return skip_ > 0;
  }

  // The most frequent forms are stored in line by the member's exact type; the rest go the
  // general way.
  bool store_text(std::size_t field, std::string_view s) {
    const RecordPlan::Slot& slot = slots_[field];
    if (slot.kind != Kind::text) return store_other_text(field, s);
    void* m = member(field);
    if (slot.optional) {
      static_cast<std::optional<std::string>*>(m)->emplace(s);
    } else {
      static_cast<std::string*>(m)->assign(s.data(), s.size());
    }
    return field_done();
  }

  // Kept out of line so that the frequent plain text needs no room for what these use.
  [[gnu::noinline]] bool store_other_text(std::size_t field, std::string_view s) {
    const RecordPlan::Slot& slot = slots_[field];
    void* m = member(field);
    if (slot.kind == Kind::local_time || slot.kind == Kind::utc_time) {
      const Expected<UtcDateTime> parsed = parse_rfc3339(s);
      if (!parsed) return false;
      if (slot.kind == Kind::local_time) {
        *place<LocalDateTime>(slot, m) = to_local(*parsed);
      } else {
        *place<UtcDateTime>(slot, m) = *parsed;
      }
      return field_done();
    }
    Token t{Ev::string};
    t.s = s;
    return store_generic(field, m, t);
  }

  template <typename I, typename V>
  static bool put_integer(const RecordPlan::Slot& slot, void* m, V v) {
    if (!std::in_range<I>(v)) return false;
    *place<I>(slot, m) = static_cast<I>(v);
    return true;
  }

  template <typename V>
  bool store_integer(std::size_t field, V v) {
    const RecordPlan::Slot& slot = slots_[field];
    void* m = member(field);
    bool ok = true;
    switch (slot.kind) {
      case Kind::i64:
        ok = put_integer<std::int64_t>(slot, m, v);
        break;
      case Kind::i32:
        ok = put_integer<std::int32_t>(slot, m, v);
        break;
      case Kind::u32:
        ok = put_integer<std::uint32_t>(slot, m, v);
        break;
      case Kind::u64:
        ok = put_integer<std::uint64_t>(slot, m, v);
        break;
      case Kind::f64:
        *place<double>(slot, m) = static_cast<double>(v);
        break;
      default:
        if constexpr (std::is_signed_v<V>) {
          return store_number(field, Ev::int64, v, 0, 0, {});
        } else {
          return store_number(field, Ev::uint64, 0, v, 0, {});
        }
    }
    return ok && field_done();
  }

  bool store_float(std::size_t field, double d, std::string_view num) {
    const RecordPlan::Slot& slot = slots_[field];
    void* m = member(field);
    switch (slot.kind) {
      case Kind::f64:
        *place<double>(slot, m) = d;
        return field_done();
      case Kind::f32:
        *place<float>(slot, m) = narrow_to_f32(num, d);
        return field_done();
      default:
        return store_number(field, Ev::float64, 0, 0, d, num);
    }
  }

  [[gnu::noinline]] bool store_number(std::size_t field, Ev ev, std::int64_t i, std::uint64_t u,
                                      double d, std::string_view num) {
    Token t{ev};
    t.i = i;
    t.u = u;
    t.d = d;
    t.num = num;
    return store_generic(field, member(field), t);
  }

  // "-0": a float for float fields and the integer 0 for integer fields.
  [[gnu::noinline]] bool minus_zero(std::string_view num) {
    Token t{Ev::float64};
    t.d = -0.0;
    t.minus_zero = true;
    t.num = num;
    return scalar(t);
  }

  [[gnu::noinline]] bool other_bool(bool b) {
    Token t{Ev::boolean};
    t.b = b;
    return scalar(t);
  }

  // A scalar value: skipped, or the pending field's value.
  bool scalar(const Token& t) {
    if (pending_ < 0 || list_ != nullptr) return skip_scalar();
    const auto field = static_cast<std::size_t>(pending_);
    return store_generic(field, member(field), t);
  }

  bool store_generic(std::size_t field, void* m, const Token& t) {
    const RecordPlan::Slot& slot = slots_[field];
    if (slot.text_list) return false;
    const ValueOps* ops = desc_->fields[field].ops;
    if (slot.optional) {
      if (t.ev == Ev::null) {
        // A record just made holds most optional members as none already.
        if ((plan_->starts_none() >> field & 1u) == 0) ops->reset(m);
        return field_done();
      }
      m = ops->emplace(m);
      ops = ops->inner();
    }
    return store_scalar(*ops, m, t) && field_done();
  }

  bool field_done() {
    seen_ |= std::uint64_t{1} << pending_;
    pos_ = static_cast<std::size_t>(pending_) + 1;
    pending_ = -1;
    return true;
  }

  // Fields left out take their read rule's value; a required one sends the text to the builder.
  // The record was just made, so only what it does not already hold as absent is set.
  bool finish_content(ec_type& ec) {
    const std::uint64_t unseen = ~seen_;
    if ((unseen & plan_->required()) != 0) return stop(ec);
    for (std::uint64_t left = unseen & plan_->set_when_absent(); left != 0; left &= left - 1) {
      const FieldDesc& fd = desc_->fields[static_cast<std::size_t>(std::countr_zero(left))];
      if (fd.read == ReadRule::defaulted) {
        fd.set_default(fd.member(target_));
      } else {
        fd.ops->reset(fd.member(target_));
      }
    }
    step_ = Step::after_content;
    return true;
  }

  const EnvelopeDesc& env_;
  void* message_;
  Step step_ = Step::start;
  const RecordDesc* desc_ = nullptr;
  const RecordPlan* plan_ = nullptr;
  const RecordPlan::Slot* slots_ = nullptr;
  void* target_ = nullptr;
  std::uint64_t seen_ = 0;
  std::size_t pos_ = 0;
  int pending_ = -1;
  std::vector<std::string>* list_ = nullptr;
  bool skip_value_ = false;
  std::size_t skip_ = 0;
  std::string parts_;
  bool has_parts_ = false;
};

}  // namespace

bool read_envelope_directly(std::string_view text, const EnvelopeDesc& desc, void* message) {
  boost::json::parse_options options;
  options.max_depth = kSkipDepthCap + 4;
  boost::json::basic_parser<DirectHandler> parser(options, desc, message);
  boost::system::error_code ec;
  const std::size_t stop = parser.write_some(false, text.data(), text.size(), ec);
  return !ec && parser.done() && stop == text.size() && parser.handler().finished();
}

}  // namespace quistral::json::detail
