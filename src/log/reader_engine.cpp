/*
 * Turns the JSON reader's events into filled records while checking the format as they arrive.
 * Each value event first asks take_slot where the value goes, checks the value against that slot's
 * alternative, stores it and ends with value_done; StartObject and StartArray push a frame through
 * open, and EndObject and EndArray pop it through close, which also checks a finished list item's
 * length and hands its offsets to the list's item_done. Every refusal goes through fail, which
 * prefixes the frame path and appends the place of the last consumed character, then returns false
 * so the reader stops.
 */
#include "log/reader_engine.hpp"

#include <array>
#include <charconv>
#include <span>
#include <cmath>
#include <type_traits>

#include "records/fault.hpp"

namespace vorl {
namespace {

// index_of finds name in names; names.size() when absent.
std::size_t index_of(std::span<const std::string_view> names, std::string_view name) {
  // A linear scan; callers treat a result equal to names.size() as "not found".
  std::size_t i = 0;
  while (i < names.size() && names[i] != name) ++i;
  return i;
}

// expected_text says what a slot takes, for "expected ..., found ...".
std::string expected_text(const Slot& slot) {
  return std::visit(
      [](auto target) -> std::string {
        using T = decltype(target);
        if constexpr (std::is_same_v<T, SkipValue>) {
          // Every event accepts any value for a SkipValue slot before it refuses anything, so
          // reaching this case is a fault of the engine, thrown rather than reported.
          throw InternalFault("a skipped value refused");
        } else if constexpr (std::is_same_v<T, NullValue>) {
          return "null (this variant carries no data)";
        } else if constexpr (std::is_same_v<T, ByteValue>) {
          return "an integer from 0 to 255";
        } else if constexpr (std::is_same_v<T, DateSeconds>) {
          return "a time in seconds from 0 to " + std::to_string(kLatestRfc3339Seconds) + " (" +
                 *rfc3339_utc(kLatestRfc3339Seconds) + ")";
        } else if constexpr (std::is_same_v<T, std::uint64_t*>) {
          return "an integer from 0 to 18446744073709551615";
        } else if constexpr (std::is_same_v<T, Hash*>) {
          return "an array of 32 integers from 0 to 255";
        } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>*>) {
          return "an array of integers from 0 to 255";
        } else if constexpr (std::is_same_v<T, std::optional<std::vector<std::uint8_t>>*>) {
          return "null or an array of integers from 0 to 255";
        } else if constexpr (std::is_same_v<T, std::optional<Hash>*>) {
          return "null or an array of 32 integers from 0 to 255";
        } else if constexpr (std::is_same_v<T, std::string*>) {
          return "a string";
        } else if constexpr (std::is_same_v<T, std::optional<std::string>*>) {
          return "null or a string";
        } else {
          // Only RecordRef, VariantRef and ListRef are left, and each points at a descriptor whose
          // what names the expected value.
          return std::string(target.type->what);
        }
      },
      slot);
}

// excerpt quotes a text found in the log, cut to a readable length at a character boundary.
std::string excerpt(std::string_view text) {
  constexpr std::size_t kMaxBytes = 40;
  if (text.size() <= kMaxBytes) return quote_debug(text);
  // text is longer than 40 bytes here, so text[cut] is in range. Stepping back over UTF-8
  // continuation bytes (10xxxxxx) makes the cut fall before a lead byte: if a 3-byte character
  // starts at byte 38, bytes 40 and 39 are skipped and the cut is 38.
  std::size_t cut = kMaxBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  return quote_debug(text.substr(0, cut)) + "...";
}

// has_surrogate finds a UTF-16 surrogate encoded as UTF-8 (ED A0..BF xx). The reader validates the
// raw UTF-8 of the text, so one can only come from a \u escape: a low surrogate with no high
// surrogate before it, which the reader lets through.
bool has_surrogate(std::string_view text) {
  for (std::size_t i = text.find('\xed'); i != std::string_view::npos; i = text.find('\xed', i + 1)) {
    // 0xED followed by a byte of 0xA0 or more encodes U+D800..U+DFFF.
    if (i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0xa0) return true;
  }
  return false;
}

std::string entry_too_long() {
  return "the entry is longer than " + std::to_string(kMaxEntryBytes) + " bytes, the most an entry may hold";
}

constexpr std::string_view kSurrogateFault = "a \\u escape gives a lone surrogate, which is not a character";

// describe_double renders a number the reader could not give as an unsigned 64-bit integer.
std::string describe_double(double value) {
  std::array<char, 32> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  std::string text(buffer.data(), end);
  // This is 2^64 as a double, so any value at or above it is an integer too large for 64 bits.
  if (value >= 18446744073709551616.0) return text + ", beyond 18446744073709551615";
  // A whole, non-negative value below 2^64 can only arrive here if it was written with a fraction
  // or exponent: "1e3" gives 1000 and reads "1000 written with a fraction or exponent".
  if (value >= 0 && std::trunc(value) == value) return text + " written with a fraction or exponent";
  return text;
}

std::string too_deep() {
  return "arrays and objects nested more than " + std::to_string(AuditLogHandler::kMaxNesting) + " deep";
}

}  // namespace

std::string location_text(TextLocation location) {
  return " (line " + std::to_string(location.line) + ", column " + std::to_string(location.column) + ")";
}

std::string TextPosition::where(std::size_t offset) const { return location_text(location_of(offset)); }

bool AuditLogHandler::Null() {
  Slot slot = take_slot();
  return std::visit(
      [&](auto target) {
        using T = decltype(target);
        // A null fits a skipped value and a variant alternative that carries no data.
        if constexpr (std::is_same_v<T, SkipValue> || std::is_same_v<T, NullValue>) {
          return value_done();
        } else if constexpr (std::is_same_v<T, std::optional<std::vector<std::uint8_t>>*> ||
                             std::is_same_v<T, std::optional<Hash>*> ||
                             std::is_same_v<T, std::optional<std::string>*>) {
          // A null clears any value the optional target held before.
          target->reset();
          return value_done();
        } else {
          return refuse_value(slot, "null");
        }
      },
      slot);
}

bool AuditLogHandler::Bool(bool value) {
  Slot slot = take_slot();
  // No slot takes a boolean, so one is accepted only inside a skipped value.
  if (std::holds_alternative<SkipValue>(slot)) return value_done();
  return refuse_value(slot, value ? "true" : "false");
}

// The reader reports every number written with a minus sign as Int or Int64, "-0" included.
bool AuditLogHandler::Int(int value) { return refuse_number(value == 0 ? "-0" : std::to_string(value)); }
// No field takes a negative number; refuse_number still lets a skipped slot take one.
bool AuditLogHandler::Int64(std::int64_t value) { return refuse_number(std::to_string(value)); }
bool AuditLogHandler::Uint(unsigned value) { return accept_integer(value); }
bool AuditLogHandler::Uint64(std::uint64_t value) { return accept_integer(value); }

// The reader reports numbers with a fraction or exponent, and integers beyond 64 bits, as Double.
bool AuditLogHandler::Double(double value) { return refuse_number(describe_double(value)); }

bool AuditLogHandler::RawNumber(const char*, rapidjson::SizeType, bool) {
  // The reader reports numbers as text only when it is run with that option, so this call marks a
  // fault of the engine.
  throw InternalFault("the audit log reader was asked for numbers as text");
}

// The copy flag is ignored: text is copied or compared before this call returns.
bool AuditLogHandler::String(const char* text, rapidjson::SizeType length, bool) {
  return accept_string({text, length});
}

bool AuditLogHandler::StartObject() {
  // The bound is checked before a slot is taken, so nothing is pushed for a container beyond it.
  if (nesting() >= kMaxNesting) return fail(too_deep());
  Slot slot = take_slot();
  return std::visit(
      [&](auto target) {
        using T = decltype(target);
        if constexpr (std::is_same_v<T, SkipValue>) {
          return open(Frame{SkipFrame{}});
        } else if constexpr (std::is_same_v<T, RecordRef>) {
          return open(Frame{RecordObjectFrame{.record = target}});
        } else if constexpr (std::is_same_v<T, VariantRef>) {
          // An object in a variant slot is the form that carries data: one key naming the
          // alternative, then its data.
          return open(Frame{VariantFrame{.variant = target}});
        } else {
          return refuse_value(slot, "an object");
        }
      },
      slot);
}

bool AuditLogHandler::StartArray() {
  if (nesting() >= kMaxNesting) return fail(too_deep());
  Slot slot = take_slot();
  return std::visit(
      [&](auto target) {
        using T = decltype(target);
        if constexpr (std::is_same_v<T, SkipValue>) {
          return open(Frame{SkipFrame{}});
        } else if constexpr (std::is_same_v<T, ListRef>) {
          return open(Frame{ListFrame{target}});
        } else if constexpr (std::is_same_v<T, RecordRef>) {
          return open(Frame{RecordArrayFrame{target}});
        } else if constexpr (std::is_same_v<T, Hash*>) {
          return open(Frame{FixedBytesFrame{target}});
        } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>*>) {
          // The target is cleared so that the array's bytes replace any it held.
          target->clear();
          return open(Frame{ByteListFrame{target}});
        } else if constexpr (std::is_same_v<T, std::optional<std::vector<std::uint8_t>>*>) {
          // emplace() starts a fresh value inside the optional, and the frame fills it in place.
          return open(Frame{ByteListFrame{&target->emplace()}});
        } else if constexpr (std::is_same_v<T, std::optional<Hash>*>) {
          return open(Frame{FixedBytesFrame{&target->emplace()}});
        } else {
          return refuse_value(slot, "an array");
        }
      },
      slot);
}

bool AuditLogHandler::Key(const char* text, rapidjson::SizeType length, bool) {
  std::string_view key(text, length);
  // Keys are checked for lone surrogates just as string values are, even the keys of skipped
  // objects.
  if (has_surrogate(key)) return fail(std::string(kSurrogateFault));
  Frame& top = frames_.back();
  if (auto* record = std::get_if<RecordObjectFrame>(&top.form)) return key_in_record(*record, key);
  if (auto* variant = std::get_if<VariantFrame>(&top.form)) return key_in_variant(*variant, key);
  // Keys appear only in object frames, so the last frame here is a SkipFrame.
  return true;  // a key inside a skipped value
}

bool AuditLogHandler::EndObject(rapidjson::SizeType) {
  Frame& top = frames_.back();
  // A SkipFrame stands for all the containers nested in one skipped value. Skipping {"a":[1]}
  // raises count to 2 and lowers it to 1 and then 0, and only then is the frame closed.
  if (std::holds_alternative<SkipFrame>(top.form)) return --top.count > 0 || close();
  if (auto* record = std::get_if<RecordObjectFrame>(&top.form)) return end_record_object(*record) && close();
  const auto& variant = std::get<VariantFrame>(top.form);
  // chosen is still -1 only for an object with no key at all.
  if (variant.chosen < 0) return refuse_value(variant.variant, "an empty object");
  return close();
}

bool AuditLogHandler::EndArray(rapidjson::SizeType) {
  Frame& top = frames_.back();
  if (std::holds_alternative<SkipFrame>(top.form)) return --top.count > 0 || close();
  if (auto* record = std::get_if<RecordArrayFrame>(&top.form)) return end_record_array(*record, top.count) && close();
  // append_byte stores at most 32 bytes but counts every element, so an array of 40 reports "found
  // 40".
  if (std::holds_alternative<FixedBytesFrame>(top.form) && top.count != std::tuple_size_v<Hash>) {
    return fail("expected 32 byte values, found " + std::to_string(top.count));
  }
  return close();
}

std::string AuditLogHandler::path() const {
  std::string out;
  auto add = [&out](std::string_view segment) {
    if (!out.empty()) out += ": ";
    out += segment;
  };
  // Frames are walked from the root outward, each adding a segment joined by ": ".
  for (std::size_t k = 0; k < frames_.size(); ++k) {
    const Frame& frame = frames_[k];
    bool top = k + 1 == frames_.size();
    std::visit(
        [&](const auto& form) {
          using F = std::decay_t<decltype(form)>;
          if constexpr (std::is_same_v<F, ListFrame>) {
            std::string item(form.list.type->item);
            // count was raised when the item started, so item count-1 is the one being read: with
            // first_item_ 1203 the first item is "entry 1203". Between items, the top list names
            // the last one it finished.
            if (frame.active) add(item + " " + std::to_string(first_item_ + frame.count - 1));
            else if (top && frame.count > 0) add("after " + item + " " + std::to_string(first_item_ + frame.count - 1));
          } else if constexpr (std::is_same_v<F, RecordObjectFrame>) {
            // A field of -1 (between keys) adds no segment.
            if (form.field == kUnknownField) add(excerpt(skipped_key_));
            else if (form.field >= 0) add(form.record.type->names[form.field]);
          } else if constexpr (std::is_same_v<F, RecordArrayFrame>) {
            if (!frame.active) return;
            const RecordType& type = *form.record.type;
            std::size_t i = frame.count - 1;
            add(i < type.array_values ? std::string(type.names[i]) : "value " + std::to_string(i));
          } else if constexpr (std::is_same_v<F, FixedBytesFrame> || std::is_same_v<F, ByteListFrame>) {
            // Byte indices are appended without a separator, giving "nonce[4]".
            if (frame.active) out += "[" + std::to_string(frame.count - 1) + "]";
          } else if constexpr (std::is_same_v<F, VariantFrame>) {
            if (frame.active && form.chosen >= 0) add(form.variant.type->names[form.chosen]);
          }
        },
        frame.form);
  }
  return out;
}

// take_slot says where the value that is starting goes, and marks it as being read.
Slot AuditLogHandler::take_slot() {
  // Outside any container the value is the document's root.
  if (frames_.empty()) return root_;
  Frame& top = frames_.back();
  top.active = true;
  return std::visit(
      [&](auto& form) -> Slot {
        using F = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<F, ListFrame>) {
          ++top.count;
          // The reader has already consumed the item's opening bracket, so this offset is one past
          // it.
          entry_start_ = position_.offset();
          return form.list.type->add(form.list.list);
        } else if constexpr (std::is_same_v<F, RecordObjectFrame> || std::is_same_v<F, VariantFrame>) {
          return form.pending;
        } else if constexpr (std::is_same_v<F, RecordArrayFrame>) {
          // i is this value's index; values past the array form's fields are skipped but still
          // counted, so end_record_array can report how many there were.
          std::size_t i = top.count++;
          const RecordType& type = *form.record.type;
          return i < type.array_values ? type.field(form.record.record, i) : Slot{SkipValue{}};
        } else if constexpr (std::is_same_v<F, SkipFrame>) {
          return SkipValue{};
        } else {
          // Only values that are not byte integers reach a byte frame's slot; accept_integer has
          // already stored those, so ByteValue here only shapes the refusal.
          ++top.count;
          return ByteValue{};
        }
      },
      top.form);
}

// value_done ends the value being read in the innermost open container.
bool AuditLogHandler::value_done() {
  if (frames_.empty()) return true;
  Frame& top = frames_.back();
  top.active = false;
  // The field is reset so that a fault raised between keys does not name the field just read.
  if (auto* record = std::get_if<RecordObjectFrame>(&top.form)) record->field = -1;
  return true;
}

bool AuditLogHandler::open(Frame frame) {
  // Nested skipped containers share one frame whose count is their depth, which keeps frames_ and
  // depth() small while nesting() still counts every level.
  if (std::holds_alternative<SkipFrame>(frame.form) && !frames_.empty() &&
      std::holds_alternative<SkipFrame>(frames_.back().form)) {
    ++frames_.back().count;
    return true;
  }
  if (std::holds_alternative<SkipFrame>(frame.form)) frame.count = 1;
  frames_.push_back(std::move(frame));
  return true;
}

bool AuditLogHandler::close() {
  // The popped frame was the value just ended; if its parent is a list, it was a whole list item.
  frames_.pop_back();
  if (!frames_.empty()) {
    if (const auto* list = std::get_if<ListFrame>(&frames_.back().form)) {
      // An entry's length is checked once it is read whole; a byte list that grows too long is
      // caught as it grows.
      std::size_t end = position_.offset();
      // entry_start_ lies one past the item's opening bracket, so this length counts from that
      // point to one past the closing bracket.
      if (end - entry_start_ > kMaxEntryBytes) return fail(entry_too_long());
      // The reader tells of an item once it has consumed the item's opening bracket, which is where
      // entry_start_ was taken; the closing one was consumed just now.
      const ListType& type = *list->list.type;
      // entry_start_ - 1 is the opening bracket itself. A false from item_done stops the reader
      // with no fault recorded here.
      if (type.item_done != nullptr && !type.item_done(list->list.list, entry_start_ - 1, end)) return false;
    }
  }
  // The closed container was a value of its parent, which ends it there.
  return value_done();
}

bool AuditLogHandler::accept_integer(std::uint64_t value) {
  // Byte values take a fast path; an integer above 255, or one outside a byte frame, falls through
  // to the general slot lookup.
  if (value <= 255 && !frames_.empty()) {
    switch (append_byte(frames_.back(), static_cast<std::uint8_t>(value))) {
      case ByteAdded::Added: return true;
      case ByteAdded::EntryTooLong: return fail(entry_too_long());
      case ByteAdded::NotABytesFrame: break;
    }
  }
  Slot slot = take_slot();
  if (std::holds_alternative<SkipValue>(slot)) return value_done();
  if (auto* target = std::get_if<std::uint64_t*>(&slot)) {
    **target = value;
    return value_done();
  }
  // A date past kLatestRfc3339Seconds falls through to the refusal, whose expected text gives the
  // bound.
  if (auto* date = std::get_if<DateSeconds>(&slot); date && value <= kLatestRfc3339Seconds) {
    *date->seconds = value;
    return value_done();
  }
  return refuse_value(slot, std::to_string(value));
}

// append_byte adds a byte to frame if it is a byte array. Byte values are most of a log's values, so
// they skip the general slot lookup. A byte list is the one part of an entry that grows with the
// text, so its growth is where an entry's length is bounded.
AuditLogHandler::ByteAdded AuditLogHandler::append_byte(Frame& frame, std::uint8_t byte) {
  if (auto* fixed = std::get_if<FixedBytesFrame>(&frame.form)) {
    // Elements past 32 are not stored but are still counted below, for EndArray's check.
    if (frame.count < fixed->bytes->size()) (*fixed->bytes)[frame.count] = byte;
  } else if (auto* list = std::get_if<ByteListFrame>(&frame.form)) {
    std::vector<std::uint8_t>& bytes = *list->bytes;
    if (bytes.capacity() == 0) {
      bytes.reserve(64);  // one allocation for an Ed25519 signature
    } else if (bytes.size() == bytes.capacity() && position_.offset() - entry_start_ > kMaxEntryBytes) {
      return ByteAdded::EntryTooLong;
    }
    bytes.push_back(byte);
  } else {
    return ByteAdded::NotABytesFrame;
  }
  ++frame.count;
  return ByteAdded::Added;
}

bool AuditLogHandler::refuse_number(const std::string& found) {
  Slot slot = take_slot();
  if (std::holds_alternative<SkipValue>(slot)) return value_done();
  return refuse_value(slot, found);
}

bool AuditLogHandler::accept_string(std::string_view text) {
  Slot slot = take_slot();
  // The slot is taken first so that the fault's path names the value holding the bad string.
  if (has_surrogate(text)) return fail(std::string(kSurrogateFault));
  return std::visit(
      [&](auto target) {
        using T = decltype(target);
        if constexpr (std::is_same_v<T, SkipValue>) {
          return value_done();
        } else if constexpr (std::is_same_v<T, std::string*>) {
          target->assign(text);
          return value_done();
        } else if constexpr (std::is_same_v<T, std::optional<std::string>*>) {
          target->emplace(text);
          return value_done();
        } else if constexpr (std::is_same_v<T, VariantRef>) {
          const VariantType& type = *target.type;
          std::size_t i = index_of(type.names, text);
          if (i == type.names.size()) return refuse_value(slot, excerpt(text));
          // A plain string may name only an alternative that carries no data; the slot choose
          // returns is then NullValue, so it is dropped.
          if (type.has_data(i)) {
            return refuse_value(slot, excerpt(text) + " as a plain string; it carries data and must be written as an object");
          }
          (void)type.choose(target.variant, i);
          return value_done();
        } else {
          return refuse_value(slot, "the string " + excerpt(text));
        }
      },
      slot);
}

bool AuditLogHandler::key_in_record(RecordObjectFrame& frame, std::string_view key) {
  const RecordType& type = *frame.record.type;
  std::size_t i = index_of(type.names, key);
  // An unknown key is kept for the path while its value is skipped; unknown keys given twice are
  // not detected.
  if (i == type.names.size()) {
    frame.field = kUnknownField;
    skipped_key_.assign(key);
    frame.pending = SkipValue{};
    return true;
  }
  // One bit per field, in field order; a second use of the same known key is refused.
  std::uint32_t bit = 1u << i;
  if (frame.seen & bit) return fail("key " + excerpt(key) + " given twice");
  frame.seen |= bit;
  frame.field = static_cast<int>(i);
  frame.pending = type.field(frame.record.record, i);
  return true;
}

bool AuditLogHandler::key_in_variant(VariantFrame& frame, std::string_view key) {
  const VariantType& type = *frame.variant.type;
  // A variant's object form holds exactly one key, and a second key is refused at once.
  if (frame.chosen >= 0) {
    return fail("expected an object with a single key naming the variant, found a second key " + excerpt(key));
  }
  std::size_t i = index_of(type.names, key);
  if (i == type.names.size()) return refuse_value(frame.variant, "an object with the key " + excerpt(key));
  frame.chosen = static_cast<int>(i);
  frame.pending = type.choose(frame.variant.variant, i);
  // Marking the frame active lets the path name the chosen alternative while its data is read.
  frames_.back().active = true;
  return true;
}

bool AuditLogHandler::end_record_object(const RecordObjectFrame& frame) {
  const RecordType& type = *frame.record.type;
  // Required fields not yet seen: with required 0b110 and seen 0b010, missing is 0b100 and the
  // fault names names[2].
  std::uint32_t missing = type.required & ~frame.seen;
  if (missing == 0) return true;
  std::string names;
  int count = 0;
  // Missing keys are listed in field order, each in double quotes.
  for (std::size_t i = 0; i < type.names.size(); ++i) {
    if (!(missing & (1u << i))) continue;
    if (count++ > 0) names += ", ";
    names += '"';
    names += type.names[i];
    names += '"';
  }
  return fail((count == 1 ? "missing key " : "missing keys ") + names);
}

bool AuditLogHandler::end_record_array(const RecordArrayFrame& frame, std::size_t count) {
  std::size_t expected = frame.record.type->array_values;
  // The array form must hold exactly array_values values, neither fewer nor more.
  if (count == expected) return true;
  return fail("expected " + std::to_string(expected) + (expected == 1 ? " value" : " values") +
              " in the array form, found " + std::to_string(count));
}

bool AuditLogHandler::refuse_value(const Slot& slot, const std::string& found) {
  return fail("expected " + expected_text(slot) + ", found " + found);
}

// fail records the fault at the last character the reader consumed: every event fires right after
// the token it reports, whose last character is ASCII.
bool AuditLogHandler::fail(std::string description) {
  std::string where = path();
  std::size_t offset = position_.offset();
  // Each event fires after its token, so offset - 1 is that token's last character; at offset 0
  // the start of the text is used.
  error_ = (where.empty() ? "" : where + ": ") + description + position_.where(offset > 0 ? offset - 1 : 0);
  return false;
}

std::size_t AuditLogHandler::nesting() const {
  if (!frames_.empty() && std::holds_alternative<SkipFrame>(frames_.back().form)) {
    // Each skipped container counts as its own level: two real frames with a SkipFrame of count 3
    // on top give 3 - 1 + 3 = 5.
    return frames_.size() - 1 + frames_.back().count;
  }
  return frames_.size();
}

}  // namespace vorl
