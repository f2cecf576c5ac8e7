// AuditLogHandler: the event engine that turns the JSON reader's events into records, enforcing the
// format as the events arrive. It is a small state machine over a stack of frames, one frame per
// open array or object: the frame knows which record, byte string or variant it is filling and so
// what the next value must be. It knows no record type by name: records, variants and lists are
// reached through descriptors derived from their descriptions in schema.hpp.
#pragma once

#include <rapidjson/rapidjson.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "log/entry.hpp"
#include "log/schema.hpp"

namespace vorl {

// TextLocation is a 1-based line and column; columns count characters, not bytes.
struct TextLocation {
  std::size_t line = 1;
  std::size_t column = 1;
};

// TextPosition tells where the reader is in the text: the stream it reads implements it.
class TextPosition {
 public:
  virtual ~TextPosition() = default;

  // offset is the number of bytes consumed so far.
  virtual std::size_t offset() const = 0;

  // location_of converts a byte offset on the current line to a line and column.
  virtual TextLocation location_of(std::size_t offset) const = 0;

  // where renders the place of a byte offset on the current line for a description: its line and
  // column, unless the text is a part of a larger one whose lines are not counted.
  virtual std::string where(std::size_t offset) const;
};

// location_text renders " (line L, column C)".
std::string location_text(TextLocation location);

// ---- Where a value goes ---------------------------------------------------------------------------

struct RecordType;
struct VariantType;
struct ListType;

struct SkipValue {};  // the value of an unknown key, or a surplus value of an array form
struct NullValue {};  // the data of a variant that carries none
struct ByteValue {};  // the next element of the byte array being filled
// A time in seconds that must be shown as an RFC 3339 date, so no later than kLatestRfc3339Seconds.
struct DateSeconds {
  std::uint64_t* seconds;
};
struct RecordRef {
  const RecordType* type;
  void* record;
};
struct VariantRef {
  const VariantType* type;
  void* variant;
};
struct ListRef {
  const ListType* type;
  void* list;
};

// Slot says where the next value goes; its alternative says which JSON the value must be.
using Slot = std::variant<SkipValue, NullValue, ByteValue, DateSeconds, std::uint64_t*, Hash*,
                          std::vector<std::uint8_t>*, std::optional<std::vector<std::uint8_t>>*, std::optional<Hash>*,
                          std::string*, std::optional<std::string>*, RecordRef, VariantRef, ListRef>;

// RecordType is a record as the engine sees it: what it is (for messages), its keys in field order,
// how many leading fields the array form holds, which fields the object form must give, and where
// field i of a record goes.
struct RecordType {
  std::string_view what;
  std::span<const std::string_view> names;
  std::size_t array_values;
  std::uint32_t required;
  Slot (*field)(void* record, std::size_t i);
};

// VariantType is an enumeration: what it is, its alternatives' names, which carry data, and how a
// value becomes alternative i (where its data goes, or NullValue).
struct VariantType {
  std::string_view what;
  std::span<const std::string_view> names;
  bool (*has_data)(std::size_t i);
  Slot (*choose)(void* variant, std::size_t i);
};

// ListType is a JSON array of records as a document's root: what it is, the noun naming an item,
// how a new item is added (where it goes), and, when set, what is done with an item once it is read
// whole, given the offsets of its first character and one past its last; false stops the reader.
struct ListType {
  std::string_view what;
  std::string_view item;
  Slot (*add)(void* list);
  bool (*item_done)(void* list, std::size_t start, std::size_t end) = nullptr;
};

// slot_of says where a value of the target's type goes.
inline Slot slot_of(std::uint64_t* target) { return target; }
inline Slot slot_of(Hash* target) { return target; }
inline Slot slot_of(std::vector<std::uint8_t>* target) { return target; }
inline Slot slot_of(std::optional<std::vector<std::uint8_t>>* target) { return target; }
inline Slot slot_of(std::optional<Hash>* target) { return target; }
inline Slot slot_of(std::string* target) { return target; }
inline Slot slot_of(std::optional<std::string>* target) { return target; }
template <schema::IsRecord R>
Slot slot_of(R* target);
template <schema::IsVariant V>
Slot slot_of(V* target);
template <schema::IsList R>
Slot slot_of(std::vector<R>* target);

namespace detail {

template <class R>
constexpr auto kFields = schema::Record<R>::kFields;
template <class R>
constexpr std::size_t kFieldCount = std::tuple_size_v<std::remove_cvref_t<decltype(schema::Record<R>::kFields)>>;

template <class R>
constexpr auto kFieldNames = std::apply(
    [](const auto&... fields) { return std::array<std::string_view, sizeof...(fields)>{fields.name...}; },
    schema::Record<R>::kFields);

// The array form holds the fields marked in_array, which come first.
template <class R>
constexpr std::size_t kArrayValues = std::apply(
    [](const auto&... fields) {
      std::size_t n = 0;
      bool prefix = true;
      ((prefix = prefix && fields.in_array, n += prefix ? 1 : 0), ...);
      return n;
    },
    schema::Record<R>::kFields);

template <class R>
constexpr std::uint32_t kRequired = [] {
  std::uint32_t mask = 0;
  std::size_t i = 0;
  std::apply([&](const auto&... fields) { ((mask |= fields.required ? 1u << i : 0u, ++i), ...); },
             schema::Record<R>::kFields);
  return mask;
}();

template <class R, class T>
Slot field_slot(R& record, const schema::Field<R, T>& field) {
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    if (field.date_seconds) return DateSeconds{&(record.*field.member)};
  }
  return slot_of(&(record.*field.member));
}

template <class R>
Slot record_field(void* record, std::size_t i) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    Slot out = SkipValue{};
    ((i == I ? (out = field_slot(*static_cast<R*>(record), std::get<I>(schema::Record<R>::kFields)), 0) : 0), ...);
    return out;
  }(std::make_index_sequence<kFieldCount<R>>{});
}

template <class V>
Slot variant_choose(void* variant, std::size_t i) {
  auto* data = schema::Variant<V>::choose(*static_cast<V*>(variant), i);
  if (data == nullptr) return NullValue{};
  return slot_of(data);
}

template <class R>
Slot list_add(void* list) {
  return slot_of(&static_cast<std::vector<R>*>(list)->emplace_back());
}

static_assert(kFieldCount<AuditEntry> <= 32, "the object form tracks the keys given in 32 bits");

}  // namespace detail

template <class R>
inline constexpr RecordType kRecordType{schema::Record<R>::kWhat, detail::kFieldNames<R>, detail::kArrayValues<R>,
                                        detail::kRequired<R>, &detail::record_field<R>};

template <class V>
inline constexpr VariantType kVariantType{schema::Variant<V>::kWhat, schema::Variant<V>::kNames,
                                          &schema::Variant<V>::has_data, &detail::variant_choose<V>};

template <class R>
inline constexpr ListType kListType{schema::List<R>::kWhat, schema::List<R>::kItem, &detail::list_add<R>};

template <schema::IsRecord R>
Slot slot_of(R* target) {
  return RecordRef{&kRecordType<R>, target};
}

template <schema::IsVariant V>
Slot slot_of(V* target) {
  return VariantRef{&kVariantType<V>, target};
}

template <schema::IsList R>
Slot slot_of(std::vector<R>* target) {
  return ListRef{&kListType<R>, target};
}

// ---- The engine ------------------------------------------------------------------------------------

// AuditLogHandler receives the reader's events for one document and fills its root: a list of
// records (a whole log) or one record (a proof alone). Any event that breaks the format makes it stop
// with a description of the fault, read from error().
class AuditLogHandler {
 public:
  // kMaxNesting bounds how deeply arrays and objects may nest, skipped values included. The log
  // itself needs four levels; the bound keeps the recursive reader's stack use small.
  static constexpr std::size_t kMaxNesting = 512;

  // Items of a root list are named from first_item on ("entry 1203"), for a document that holds a
  // run of a longer list's items.
  template <class Root>
  AuditLogHandler(Root& root, const TextPosition& position, std::size_t first_item = 0)
      : root_(slot_of(&root)), first_item_(first_item), position_(position) {
    frames_.reserve(16);
  }

  // The reader's events. Each returns false to stop the reader at a fault.
  bool Null();
  bool Bool(bool value);
  bool Int(int value);
  bool Uint(unsigned value);
  bool Int64(std::int64_t value);
  bool Uint64(std::uint64_t value);
  bool Double(double value);
  bool RawNumber(const char* text, rapidjson::SizeType length, bool copy);
  bool String(const char* text, rapidjson::SizeType length, bool copy);
  bool StartObject();
  bool Key(const char* text, rapidjson::SizeType length, bool copy);
  bool EndObject(rapidjson::SizeType member_count);
  bool StartArray();
  bool EndArray(rapidjson::SizeType element_count);

  // error is the description of the fault that stopped the reader, if the handler stopped it.
  const std::optional<std::string>& error() const { return error_; }

  // path names where the reader is, for faults the reader itself finds: "entry 3: proof: nonce[4]",
  // "after entry 2", or empty outside the root.
  std::string path() const;

  // depth is the number of arrays and objects open, skipped ones counted as one.
  std::size_t depth() const { return frames_.size(); }

 private:
  struct ListFrame {
    ListRef list;
  };
  struct RecordObjectFrame {
    RecordRef record;
    std::uint32_t seen = 0;  // one bit per field already given
    int field = -1;          // the field whose value is being read; kUnknownField for a skipped key
    Slot pending = SkipValue{};  // where the value after the current key goes
  };
  struct RecordArrayFrame {
    RecordRef record;
  };
  struct FixedBytesFrame {
    Hash* bytes;
  };
  struct ByteListFrame {
    std::vector<std::uint8_t>* bytes;
  };
  struct VariantFrame {
    VariantRef variant;
    int chosen = -1;  // the alternative named by the single key, once it has been read
    Slot pending = SkipValue{};
  };
  struct SkipFrame {};

  // Frame is one open array or object. count is the number of values started in it (for a skipped
  // value: how many containers are open inside it); active is set while one of them is being read.
  struct Frame {
    std::variant<ListFrame, RecordObjectFrame, RecordArrayFrame, FixedBytesFrame, ByteListFrame, VariantFrame,
                 SkipFrame>
        form;
    std::size_t count = 0;
    bool active = false;
  };

  static constexpr int kUnknownField = -2;

  // ByteAdded says what append_byte did with a byte value.
  enum class ByteAdded { NotABytesFrame, Added, EntryTooLong };

  Slot take_slot();
  bool value_done();
  bool open(Frame frame);
  bool close();
  bool accept_integer(std::uint64_t value);
  ByteAdded append_byte(Frame& frame, std::uint8_t byte);
  bool refuse_number(const std::string& found);
  bool accept_string(std::string_view text);
  bool key_in_record(RecordObjectFrame& frame, std::string_view key);
  bool key_in_variant(VariantFrame& frame, std::string_view key);
  bool end_record_object(const RecordObjectFrame& frame);
  bool end_record_array(const RecordArrayFrame& frame, std::size_t count);
  bool refuse_value(const Slot& slot, const std::string& found);
  bool fail(std::string description);
  std::size_t nesting() const;

  Slot root_;  // where the document's one value goes
  std::size_t first_item_ = 0;
  std::vector<Frame> frames_;
  std::string skipped_key_;     // the unknown key whose value is being skipped, for the path
  std::size_t entry_start_ = 0;  // the offset where the list item being read starts
  const TextPosition& position_;
  std::optional<std::string> error_;
};

}  // namespace vorl
