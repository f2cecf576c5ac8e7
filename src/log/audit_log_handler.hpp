// AuditLogHandler: the event handler that turns the JSON reader's events into audit entries,
// enforcing the log format as the events arrive. It is a small state machine over a stack of
// frames, one frame per open array or object: the frame knows which record, byte string or variant
// it is filling and so what the next value must be.
#pragma once

#include <rapidjson/rapidjson.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "audit_log.hpp"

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
};

// location_text renders " (line L, column C)".
std::string location_text(TextLocation location);

// AuditLogHandler receives the reader's events for one log and fills entries. Any event that
// breaks the format makes it stop with a description of the fault, read from error().
class AuditLogHandler {
 public:
  // kMaxNesting bounds how deeply arrays and objects may nest, skipped values included. The log
  // itself needs four levels; the bound keeps the recursive reader's stack use small.
  static constexpr std::size_t kMaxNesting = 512;

  // AuditLogHandler fills entries from a whole log: one array of entries.
  AuditLogHandler(std::vector<AuditEntry>& entries, const TextPosition& position);
  // AuditLogHandler fills proof from a text holding one proof record alone.
  AuditLogHandler(IntegrityProof& proof, const TextPosition& position);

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
  // "after entry 2", or empty outside the log's array.
  std::string path() const;

  // Where a value goes. The pointer's type says which JSON the value must be.
  struct SkipValue {};  // the value of an unknown key, or a surplus value of an array form
  struct NullValue {};  // the data of a variant that carries none
  struct ByteValue {};  // the next element of the byte array being filled
  // A time in seconds that must be shown as an RFC 3339 date, so no later than kLatestRfc3339Seconds.
  struct DateSeconds {
    std::uint64_t* seconds;
  };
  using Slot = std::variant<SkipValue, NullValue, ByteValue, DateSeconds, std::uint64_t*, Hash*, std::vector<std::uint8_t>*,
                            std::optional<std::vector<std::uint8_t>>*, std::optional<Hash>*, std::string*,
                            std::optional<std::string>*,
                            ActionType*, VerificationStatus*, Decision*, std::vector<AuditEntry>*, AuditEntry*,
                            Action*, IntegrityProof*, DecisionDenied*>;

 private:
  using RecordRef = std::variant<AuditEntry*, Action*, IntegrityProof*, DecisionDenied*>;
  using VariantRef = std::variant<ActionType*, VerificationStatus*, Decision*>;

  struct LogFrame {
    std::vector<AuditEntry>* entries;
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
    std::variant<LogFrame, RecordObjectFrame, RecordArrayFrame, FixedBytesFrame, ByteListFrame, VariantFrame,
                 SkipFrame>
        form;
    std::size_t count = 0;
    bool active = false;
  };

  static constexpr int kUnknownField = -2;

  Slot take_slot();
  bool value_done();
  bool open(Frame frame);
  bool close();
  bool accept_integer(std::uint64_t value);
  // ByteAdded says what append_byte did with a byte value.
  enum class ByteAdded { NotABytesFrame, Added, EntryTooLong };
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
  std::vector<Frame> frames_;
  std::string skipped_key_;     // the unknown key whose value is being skipped, for the path
  std::size_t entry_start_ = 0;  // the offset where the entry being read starts
  const TextPosition& position_;
  std::optional<std::string> error_;
};

}  // namespace vorl
