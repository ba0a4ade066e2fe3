// The usual feed message read straight into its record: an object whose first key is the tag and
// whose second is an object of the content record's own fields. Any other form, and anything the
// builder would refuse, stops this reader; the builder then reads the text again from the start
// and words the error. What this reader accepts it stores exactly as the builder would.

#include "json/direct_reader.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/builder.hpp"

namespace quistral::json::detail {

namespace {

// Values of unknown keys are skipped to this depth; deeper ones go to the builder, which holds
// them to the nesting limit.
constexpr std::size_t kSkipDepthCap = 32;

// Texts of the list being read, gathered so that the list is sized once. Kept per thread so that
// its storage serves every message.
struct ListScratch {
  std::string chars;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  void swap(ListScratch& other) noexcept {
    chars.swap(other.chars);
    spans.swap(other.spans);
  }
};

// Scratch storage kept between messages at most.
constexpr std::size_t kScratchKeep = 64 * 1024;

ListScratch& list_scratch() {
  thread_local ListScratch scratch;
  return scratch;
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
    if (!desc_->direct[field].text_list) return stop(ec);
    list_ = static_cast<std::vector<std::string>*>(desc_->fields[field].member(target_));
    ListScratch& scratch = list_scratch();
    scratch.chars.clear();
    scratch.spans.clear();
    return true;
  }

  bool on_array_end(std::size_t, ec_type& ec) {
    if (skip_ > 0) return close_skipped();
    if (list_ == nullptr) return stop(ec);
    ListScratch& scratch = list_scratch();
    list_->clear();
    list_->reserve(scratch.spans.size());
    for (const auto& [offset, size] : scratch.spans) {
      list_->emplace_back(scratch.chars, offset, size);
    }
    // An unusually long list does not stay held by the thread.
    if (scratch.chars.capacity() > kScratchKeep ||
        scratch.spans.capacity() * sizeof(scratch.spans[0]) > kScratchKeep) {
      ListScratch().swap(scratch);
    }
    list_ = nullptr;
    field_done();
    return true;
  }

  bool on_key_part(sv s, std::size_t, ec_type&) { return add_part(s); }
  bool on_string_part(sv s, std::size_t, ec_type&) { return add_part(s); }

  bool on_key(sv s, std::size_t, ec_type& ec) {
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
        const int index = desc_->find(key, pos_);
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

  bool on_string(sv s, std::size_t, ec_type& ec) {
    Token t{Ev::string};
    t.s = whole(s);
    bool ok = true;
    if (step_ == Step::tag && !skipping()) {
      ok = select_variant(t.s);
    } else if (list_ != nullptr && skip_ == 0) {
      ListScratch& scratch = list_scratch();
      scratch.spans.emplace_back(scratch.chars.size(), t.s.size());
      scratch.chars.append(t.s);
    } else {
      ok = scalar(t);
    }
    done_with_parts();
    return ok || stop(ec);
  }

  bool on_number_part(sv, ec_type&) { return true; }

  bool on_int64(std::int64_t v, sv s, ec_type& ec) {
    Token t{Ev::int64};
    t.i = v;
    if (v == 0 && s.starts_with('-')) {
      // "-0": a float for float fields and the integer 0 for integer fields.
      t.ev = Ev::float64;
      t.d = -0.0;
      t.minus_zero = true;
      t.num = std::string_view(s.data(), s.size());
    }
    return scalar(t) || stop(ec);
  }

  bool on_uint64(std::uint64_t v, sv, ec_type& ec) {
    Token t{Ev::uint64};
    t.u = v;
    return scalar(t) || stop(ec);
  }

  bool on_double(double v, sv s, ec_type& ec) {
    Token t{Ev::float64};
    t.num = std::string_view(s.data(), s.size());
    t.d = exact_double(t.num, v);
    // Out of range even where it is skipped, as the builder's reader holds it.
    if (!std::isfinite(t.d)) return stop(ec);
    return scalar(t) || stop(ec);
  }

  bool on_bool(bool b, ec_type& ec) {
    Token t{Ev::boolean};
    t.b = b;
    return scalar(t) || stop(ec);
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
      if (desc_->direct.empty() || v.select == nullptr) return false;
      target_ = v.select(message_);
      step_ = Step::content_key;
      return true;
    }
    return false;
  }

  // A scalar value: skipped, or the pending field's value.
  bool scalar(const Token& t) {
    if (skip_value_) {
      skip_value_ = false;
      return true;
    }
    if (skip_ > 0) return true;
    if (step_ != Step::content || pending_ < 0 || list_ != nullptr) return false;
    const auto field = static_cast<std::size_t>(pending_);
    const RecordDesc::Direct& direct = desc_->direct[field];
    if (direct.text_list) return false;
    const FieldDesc& fd = desc_->fields[field];
    void* member = fd.member(target_);
    if (store_common(direct, member, t)) {
      field_done();
      return true;
    }
    const ValueOps* ops = fd.ops;
    if (direct.optional) {
      if (t.ev == Ev::null) {
        ops->reset(member);
        field_done();
        return true;
      }
      member = ops->emplace(member);
      ops = ops->inner();
    }
    if (!store_scalar(*ops, member, t)) return false;
    field_done();
    return true;
  }

  // The most frequent forms stored without the general conversion: a text or a float, held in a
  // std::optional or not (the kind names the exact member type). False leaves it to that.
  static bool store_common(const RecordDesc::Direct& direct, void* member, const Token& t) {
    if (direct.kind == Kind::text && t.ev == Ev::string) {
      if (direct.optional) {
        static_cast<std::optional<std::string>*>(member)->emplace(t.s);
      } else {
        static_cast<std::string*>(member)->assign(t.s.data(), t.s.size());
      }
      return true;
    }
    if (direct.kind == Kind::f64 && t.ev == Ev::float64) {
      if (direct.optional) {
        static_cast<std::optional<double>*>(member)->emplace(t.d);
      } else {
        *static_cast<double*>(member) = t.d;
      }
      return true;
    }
    return false;
  }

  void field_done() {
    seen_ |= std::uint64_t{1} << pending_;
    pos_ = static_cast<std::size_t>(pending_) + 1;
    pending_ = -1;
  }

  // Fields left out take their read rule's value; a required one sends the text to the builder.
  bool finish_content(ec_type& ec) {
    for (std::size_t i = 0; i < desc_->fields.size(); ++i) {
      if ((seen_ >> i & 1u) != 0) continue;
      const FieldDesc& fd = desc_->fields[i];
      switch (fd.read) {
        case ReadRule::required:
          return stop(ec);
        case ReadRule::optional:
        case ReadRule::optional_tail:
          fd.ops->reset(fd.member(target_));
          break;
        case ReadRule::defaulted:
          fd.set_default(fd.member(target_));
          break;
      }
    }
    step_ = Step::after_content;
    return true;
  }

  const EnvelopeDesc& env_;
  void* message_;
  Step step_ = Step::start;
  const RecordDesc* desc_ = nullptr;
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
