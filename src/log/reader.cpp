// Drives the JSON reader over a log held in memory or streamed from a file, or over one proof record
// held in memory, and turns the reader's own syntax faults into descriptions with a line and column.
#include "log/reader.hpp"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include "log/reader_engine.hpp"
#include "records/fault.hpp"

namespace vorl {
namespace {

// kParseFlags: refuse invalid UTF-8, and stop after the log's array so that what follows it can be
// checked here (only whitespace may).
constexpr unsigned kParseFlags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseStopWhenDoneFlag;

// CountingStream passes an input stream through to the reader, counting lines and the characters
// of the current line as they are consumed, so that a byte offset can be shown as line and column.
template <class Inner>
class CountingStream final : public TextPosition {
 public:
  using Ch = char;

  explicit CountingStream(Inner& inner) : inner_(&inner) {}

  // A stream with an origin holds a part of a longer text, whose offset origin + k is the stream's
  // offset k; its faults are placed by that offset, since the lines before the part are not known.
  CountingStream(Inner& inner, std::uint64_t origin) : inner_(&inner), origin_(origin) {}

  // Once a string has grown past its limit the stream reads as ended, which stops the reader
  // inside that string; string_too_long() then tells why.
  RAPIDJSON_FORCEINLINE Ch Peek() const { return string_too_long_ ? '\0' : inner_->Peek(); }

  RAPIDJSON_FORCEINLINE Ch Take() {
    if (string_too_long_) return '\0';
    Ch c = inner_->Take();
    if (c == '\n') {
      ++line_;
      line_start_ = inner_->Tell();
      continuations_ = 0;
    } else if ((static_cast<unsigned char>(c) & 0xc0) == 0x80) {
      ++continuations_;  // a UTF-8 continuation byte is part of the character before it
    }
    if (!meter_.take(c)) string_too_long_ = true;
    return c;
  }

  bool string_too_long() const { return string_too_long_; }

  // Tell also remembers the line state at the offset it returns: the reader asks for the offset
  // before it reads a character, and reports that offset if the character turns out invalid.
  std::size_t Tell() const {
    told_ = {inner_->Tell(), line_, line_start_, continuations_};
    return told_.offset;
  }

  // PutBegin, Put and PutEnd serve in-place parsing only, which this reader never asks for.
  Ch* PutBegin() { throw InternalFault("the audit log stream is read-only"); }
  void Put(Ch) { throw InternalFault("the audit log stream is read-only"); }
  std::size_t PutEnd(Ch*) { throw InternalFault("the audit log stream is read-only"); }

  std::size_t offset() const override { return inner_->Tell(); }

  // location_of is exact for the current offset and for the last offset the reader asked for;
  // other offsets on the current line are taken to have only ASCII between them and now, which
  // holds for every offset the reader reports (the start of a number or of an escape).
  TextLocation location_of(std::size_t offset) const override {
    LineState state = offset == told_.offset ? told_ : LineState{offset, line_, line_start_, continuations_};
    std::size_t bytes = offset >= state.line_start ? offset - state.line_start : 0;
    return {state.line, bytes > state.continuations ? bytes - state.continuations + 1 : 1};
  }

  std::string where(std::size_t offset) const override {
    if (!origin_) return location_text(location_of(offset));
    return " (at byte " + std::to_string(*origin_ + offset) + ")";
  }

  // skip_byte_order_mark consumes the UTF-8 byte-order mark if the stream is at one; it may consume
  // a first part of it otherwise.
  bool skip_byte_order_mark() {
    for (unsigned char mark : {0xef, 0xbb, 0xbf}) {
      if (static_cast<unsigned char>(Peek()) != mark) return false;
      Take();
    }
    return true;
  }

  // at_end: nothing is left. The inner streams give '\0' at their end without moving, so a '\0'
  // that moves the stream is a NUL byte in the text. It may consume that byte.
  bool at_end() {
    if (Peek() != '\0') return false;
    std::size_t before = inner_->Tell();
    Take();
    return inner_->Tell() == before;
  }

 private:
  struct LineState {
    std::size_t offset = static_cast<std::size_t>(-1);
    std::size_t line = 1;
    std::size_t line_start = 0;
    std::size_t continuations = 0;
  };

  Inner* inner_;
  std::optional<std::uint64_t> origin_;
  JsonStringMeter meter_;
  bool string_too_long_ = false;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  std::size_t continuations_ = 0;
  mutable LineState told_;
};

// LogSourceStream reads a LogSource through a caller's buffer, as RapidJSON's FileReadStream reads a
// FILE: Peek gives '\0' at the end, where the buffer holds one '\0' past the last byte read. A read
// error ends the text too, and error() keeps its errno. It reads the source's text from begin to
// end, after the character lead when one is given.
class LogSourceStream {
 public:
  using Ch = char;

  LogSourceStream(const LogSource& source, std::span<char> buffer, std::uint64_t begin = 0,
                  std::uint64_t end = std::numeric_limits<std::uint64_t>::max(), char lead = '\0')
      : source_(source), buffer_(buffer), position_(begin), end_(end), lead_(lead) {
    fill();
  }

  Ch Peek() const { return *current_; }
  Ch Take() {
    Ch c = *current_;
    if (current_ < last_) {
      ++current_;
    } else if (!ended_) {
      fill();
    }
    return c;
  }
  std::size_t Tell() const { return consumed_ + static_cast<std::size_t>(current_ - buffer_.data()); }

  Ch* PutBegin() { throw InternalFault("the audit log stream is read-only"); }
  void Put(Ch) { throw InternalFault("the audit log stream is read-only"); }
  std::size_t PutEnd(Ch*) { throw InternalFault("the audit log stream is read-only"); }

  int error() const { return error_; }

 private:
  // fill reads the next buffer's worth: file bytes up to the source's length, then the tail.
  void fill() {
    consumed_ += filled_;
    std::size_t room = buffer_.size() - 1;
    std::size_t n = 0;
    if (lead_ != '\0') {
      buffer_[n++] = lead_;
      lead_ = '\0';
    }
    while (n < room && !ended_) {
      if (position_ >= end_) {
        ended_ = true;
      } else if (position_ < source_.length) {
        std::uint64_t stop = std::min(source_.length, end_);
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(room - n, stop - position_));
        ssize_t got = ::pread(source_.fd, buffer_.data() + n, want, static_cast<off_t>(position_));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          error_ = got < 0 ? errno : 0;
          ended_ = true;
          break;
        }
        n += static_cast<std::size_t>(got);
        position_ += static_cast<std::uint64_t>(got);
      } else if (position_ - source_.length < source_.tail.size()) {
        auto taken = static_cast<std::size_t>(position_ - source_.length);
        std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>({room - n, source_.tail.size() - taken, end_ - position_}));
        std::memcpy(buffer_.data() + n, source_.tail.data() + taken, want);
        n += want;
        position_ += want;
      } else {
        ended_ = true;
      }
    }
    filled_ = n;
    current_ = buffer_.data();
    if (n == 0) {
      buffer_[0] = '\0';
      last_ = current_;
      ended_ = true;
    } else if (ended_) {
      buffer_[n] = '\0';  // one sentinel past the last byte, as a last buffer ends
      last_ = buffer_.data() + n;
      filled_ = n;
    } else {
      last_ = buffer_.data() + n - 1;
    }
  }

  LogSource source_;
  std::span<char> buffer_;
  char* current_ = nullptr;
  char* last_ = nullptr;
  std::size_t filled_ = 0;     // bytes in the buffer now
  std::size_t consumed_ = 0;   // bytes in the buffers before it
  std::uint64_t position_ = 0; // the next offset of the source's text to read
  std::uint64_t end_ = 0;      // where the text read ends
  char lead_ = '\0';           // a character to give before the text, until the first fill
  bool ended_ = false;
  int error_ = 0;
};

bool is_json_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// DocumentWords name the document being read in the faults that concern it as a whole.
struct DocumentWords {
  std::string_view empty;
  std::string_view ends_early;
  std::string_view byte_order_mark;
  std::string_view trailing_text;
};

constexpr DocumentWords kLogWords{
    "the log is empty; expected a JSON array of audit entries",
    "the log ends too early",
    "the log starts with a byte-order mark; it must start with the JSON array of audit entries",
    "unexpected text after the closing bracket of the log",
};

constexpr DocumentWords kProofWords{
    "the text is empty; expected an integrity proof",
    "the proof ends too early",
    "the text starts with a byte-order mark; it must start with the integrity proof",
    "unexpected text after the proof",
};

std::string_view syntax_text(rapidjson::ParseErrorCode code) {
  switch (code) {
    case rapidjson::kParseErrorValueInvalid:
      return "expected a JSON value (a string, number, object, array, true, false or null)";
    case rapidjson::kParseErrorObjectMissName: return "expected a key in double quotes";
    case rapidjson::kParseErrorObjectMissColon: return "expected ':' after the key";
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket: return "expected ',' or '}' after the value";
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket: return "expected ',' or ']' after the value";
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex: return "expected four hexadecimal digits after \\u";
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
      return "a \\u escape gives a high surrogate without a low surrogate after it";
    case rapidjson::kParseErrorStringEscapeInvalid: return "invalid escape sequence in a string";
    case rapidjson::kParseErrorStringMissQuotationMark: return "missing closing quotation mark of a string";
    case rapidjson::kParseErrorStringInvalidEncoding: return "invalid UTF-8 in a string";
    case rapidjson::kParseErrorNumberTooBig: return "number too large to read";
    case rapidjson::kParseErrorNumberMissFraction: return "expected a digit after the decimal point";
    case rapidjson::kParseErrorNumberMissExponent: return "expected a digit in the exponent";
    default: return "invalid JSON";
  }
}

// syntax_fault describes a fault the JSON reader found itself. The stream is where the reader
// stopped, normally at the offending character, which it peeked at but did not consume; the fault
// is told more precisely than the reader's code does for the end of the text, a byte-order mark
// and a raw control character.
template <class Inner>
std::string syntax_fault(const rapidjson::ParseResult& result, CountingStream<Inner>& stream,
                         const std::string& path, const DocumentWords& words) {
  std::size_t offset = result.Offset();
  std::string where = stream.where(offset);  // before the stream moves on
  bool at_stop = offset == stream.offset();
  auto peeked = static_cast<unsigned char>(stream.Peek());
  bool at_end = at_stop && stream.at_end();
  bool in_string = result.Code() == rapidjson::kParseErrorStringEscapeInvalid ||
                   result.Code() == rapidjson::kParseErrorStringMissQuotationMark;
  std::string what;
  if (stream.string_too_long()) {
    what = "a string longer than " + std::to_string(kMaxJsonStringBytes) + " bytes, the most a string or key may hold";
  } else if (at_end) {
    what = result.Code() == rapidjson::kParseErrorDocumentEmpty ? words.empty : words.ends_early;
  } else if (at_stop && peeked < 0x20 && in_string) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    what = std::string("unescaped control character U+00") + kHex[peeked >> 4] + kHex[peeked & 0xf] +
           " in a string; write it as a \\u escape";
  } else if (at_stop && peeked == 0) {
    what = "unexpected NUL character";
  } else if (offset == 0 && stream.skip_byte_order_mark()) {
    what = words.byte_order_mark;
  } else {
    what = syntax_text(result.Code());
  }
  return (path.empty() ? "" : path + ": ") + what + where;
}

AuditLogError parse_failure(std::string description) {
  return AuditLogError{AuditLogError::Parse{std::move(description)}};
}

// parse_into reads one Root value (the log's entries, or a proof) into root and then only
// whitespace; a fault gives its description. stopped says whether root itself stopped the reader.
template <class Root, class Inner>
std::expected<void, std::string> parse_into(Root& root, Inner& inner, const DocumentWords& words,
                                            bool (*stopped)(const Root&) = nullptr) {
  CountingStream<Inner> stream(inner);
  AuditLogHandler handler(root, stream);
  rapidjson::Reader reader;
  rapidjson::ParseResult result = reader.Parse<kParseFlags>(stream, handler);
  if (result.IsError()) {
    if (handler.error()) return std::unexpected(*handler.error());
    if (stopped != nullptr && stopped(root)) return {};
    return std::unexpected(syntax_fault(result, stream, handler.path(), words));
  }
  while (is_json_whitespace(stream.Peek())) stream.Take();
  std::size_t offset = stream.offset();
  if (!stream.at_end()) return std::unexpected(std::string(words.trailing_text) + stream.where(offset));
  return {};
}

template <class Root, class Inner>
std::expected<Root, std::string> parse_document(Inner& inner, const DocumentWords& words) {
  Root root{};
  if (auto parsed = parse_into(root, inner, words); !parsed) return std::unexpected(std::move(parsed.error()));
  return root;
}

template <class Inner>
std::expected<std::vector<AuditEntry>, AuditLogError> parse_stream(Inner& inner) {
  auto entries = parse_document<std::vector<AuditEntry>>(inner, kLogWords);
  if (!entries) return std::unexpected(parse_failure(std::move(entries.error())));
  return std::move(*entries);
}

// EntryScan is the root of a scanned log: a list that holds its one entry being read, and hands each
// to the visitor once it is read whole.
struct EntryScan {
  const EntryVisitor* visit;
  AuditEntry entry;
  std::uint64_t count = 0;
  std::optional<AuditLogError> refused;  // the visitor's error, which stopped the scan

  static Slot add(void* list) {
    auto& scan = *static_cast<EntryScan*>(list);
    scan.entry = AuditEntry{};
    return slot_of(&scan.entry);
  }

  static bool done(void* list, std::size_t start, std::size_t end) {
    auto& scan = *static_cast<EntryScan*>(list);
    ++scan.count;
    auto visited = (*scan.visit)(std::move(scan.entry), start, end);
    if (visited) return true;
    scan.refused = std::move(visited.error());
    return false;
  }

  static bool stopped(const EntryScan& scan) { return scan.refused.has_value(); }
};

constexpr ListType kEntryScanType{schema::List<AuditEntry>::kWhat, schema::List<AuditEntry>::kItem, &EntryScan::add,
                                  &EntryScan::done};

Slot slot_of(EntryScan* scan) { return ListRef{&kEntryScanType, scan}; }

// parse_run reads the run of entries a stream gives after a '[' of its own: entries separated by
// commas, up to the end of the text, which comes where the log's array would go on after an entry,
// or just after the comma that follows its last entry.
template <class Inner>
std::expected<std::vector<AuditEntry>, std::string> parse_run(Inner& inner, std::uint64_t begin, std::uint64_t end,
                                                              std::size_t first_index) {
  // The stream's offset 0 is the '[' that stands before the run; the run's offsets are the source's.
  CountingStream<Inner> stream(inner, begin - 1);
  std::vector<AuditEntry> entries;
  AuditLogHandler handler(entries, stream, first_index);
  rapidjson::Reader reader;
  rapidjson::ParseResult result = reader.Parse<kParseFlags>(stream, handler);
  if (!result.IsError()) {
    return std::unexpected(std::string("expected only entries, found the closing bracket of the log") +
                           stream.where(stream.offset() - 1));
  }
  if (handler.error()) return std::unexpected(*handler.error());
  // At the text's end and outside any entry, the reader either wants the ',' or ']' after an entry,
  // or, past a comma, a value: the next entry, which is not part of the run.
  bool at_end_between_entries = handler.depth() == 1 && !entries.empty() && result.Offset() == end - begin + 1;
  if (at_end_between_entries && (result.Code() == rapidjson::kParseErrorArrayMissCommaOrSquareBracket ||
                                 result.Code() == rapidjson::kParseErrorValueInvalid)) {
    return entries;
  }
  return std::unexpected(syntax_fault(result, stream, handler.path(), kLogWords));
}

}  // namespace

std::expected<std::vector<AuditEntry>, AuditLogError> parse_audit_log(std::string_view text) {
  rapidjson::MemoryStream inner(text.data(), text.size());
  return parse_stream(inner);
}

std::expected<IntegrityProof, std::string> parse_proof_json(std::string_view text) {
  rapidjson::MemoryStream inner(text.data(), text.size());
  return parse_document<IntegrityProof>(inner, kProofWords);
}

namespace {

AuditLogError read_failure(int error_number) {
  return parse_failure("reading the log failed: " + os_error_text(error_number));
}

}  // namespace

std::expected<std::vector<AuditEntry>, AuditLogError> read_audit_log(const LogSource& source) {
  std::array<char, kAuditLogReadBufferSize> buffer;
  LogSourceStream inner(source, buffer);
  auto parsed = parse_stream(inner);
  // The stream treats a failed read as the end of the text, so the parse may fail or even pass on
  // what was read; the read's own error is what is reported.
  if (inner.error() != 0) return std::unexpected(read_failure(inner.error()));
  return parsed;
}

std::expected<std::uint64_t, AuditLogError> scan_audit_log(const LogSource& source, const EntryVisitor& visit) {
  std::array<char, kAuditLogReadBufferSize> buffer;
  LogSourceStream inner(source, buffer);
  EntryScan scan{&visit, {}, 0, std::nullopt};
  auto parsed = parse_into(scan, inner, kLogWords, &EntryScan::stopped);
  // The visitor's error stops the reader before anything after its entry is read; a read error
  // otherwise wins over what the parse made of the bytes read before it, as for read_audit_log.
  if (scan.refused) return std::unexpected(std::move(*scan.refused));
  if (inner.error() != 0) return std::unexpected(read_failure(inner.error()));
  if (!parsed) return std::unexpected(parse_failure(std::move(parsed.error())));
  return scan.count;
}

std::expected<std::vector<AuditEntry>, AuditLogError> read_audit_entries(const LogSource& source, std::uint64_t begin,
                                                                         std::uint64_t end, std::size_t first_index) {
  if (end <= begin) return std::vector<AuditEntry>{};
  std::array<char, kAuditLogReadBufferSize> buffer;
  LogSourceStream inner(source, buffer, begin, end, '[');
  auto entries = parse_run(inner, begin, end, first_index);
  if (inner.error() != 0) return std::unexpected(read_failure(inner.error()));
  if (!entries) return std::unexpected(parse_failure(std::move(entries.error())));
  return std::move(*entries);
}

}  // namespace vorl
