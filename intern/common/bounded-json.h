#pragma once
// The one reader for JSON that comes from outside the process (pipe frames, server replies, files
// another program may have written). The nesting and the size are checked on the raw bytes before
// any tree is built, so a hostile text can neither exhaust the stack of a later recursive walk nor
// make the parser allocate without bound.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "intern/common/result.h"

namespace lumarest::common {

inline constexpr int kMaxJsonDepth = 64;

struct JsonLimits {
  std::size_t maxBytes;
  int maxDepth = kMaxJsonDepth;
  // Values in the whole text (every object, array, string that is not a key, number, literal);
  // 0 for no cap. A text of many small values decodes into a tree many times its size.
  std::size_t maxValues = 0;
};

// Size caps per use. A reply or file past its cap is refused whole.
inline constexpr std::size_t kMaxPipeFrameJson = 16u << 20;
inline constexpr std::size_t kMaxServerReplyJson = 32u << 20;
inline constexpr std::size_t kMaxSmallReplyJson = 1u << 20;
inline constexpr std::size_t kMaxStateFileJson = 32u << 20;

// Checks the size, the nesting and the count of values only. kInvalid on excess, naming which.
Status CheckJsonBounds(std::string_view text, const JsonLimits& limits);

// Parses text within limits. A syntax error reads as the parser's message (without the text it
// stopped on, which may hold part of a secret); every failure has kind kInvalid.
Result<nlohmann::json> ParseJson(std::string_view text, const JsonLimits& limits);
Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text, const JsonLimits& limits);

// The parser's message without the quoted input it stopped on.
std::string JsonErrorText(const std::exception& e);

// Appends s as a JSON string, as the tree's serializer writes it (ensure_ascii off, bytes that are
// not UTF-8 replaced by U+FFFD): the writer's side of the readers here.
void AppendJsonString(std::string& out, std::string_view s);

// A pull reader for decoders that fill their values straight from the text, with no tree in
// between. The same limits as ParseJson: the size is checked up front, the nesting as the text is
// read. It never takes what ParseJson refuses; it may refuse a few texts that ParseJson takes,
// so a caller that must answer exactly as the tree would falls back to ParseJson when it fails.
// After the first failure every call fails.
class JsonReader {
 public:
  enum class Token { kObject, kArray, kString, kNumber, kTrue, kFalse, kNull, kBad };
  struct Number {
    enum class Kind { kUnsigned, kInteger, kFloat } kind = Kind::kUnsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
  };

  JsonReader(std::string_view text, const JsonLimits& limits);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // The next value's kind (kBad at the end or on a byte no value starts with).
  Token Peek() {
    if (!ok()) return Token::kBad;
    SkipSpace();
    if (pos_ >= text_.size()) return Token::kBad;
    switch (text_[pos_]) {
      case '{': return Token::kObject;
      case '[': return Token::kArray;
      case '"': return Token::kString;
      case 't': return Token::kTrue;
      case 'f': return Token::kFalse;
      case 'n': return Token::kNull;
      default: {
        const char c = text_[pos_];
        return c == '-' || (c >= '0' && c <= '9') ? Token::kNumber : Token::kBad;
      }
    }
  }
  // The name the tree parser gives the next value's type ("object", "number", ...).
  const char* TypeName();
  std::size_t Pos() const { return pos_; }
  // Containers open around the reader, and how many may be.
  int Depth() const { return depth_; }
  int MaxDepth() const { return maxDepth_; }
  std::string_view Text() const { return text_; }

  // Objects: EnterObject, then NextMember until it returns false (at the closing brace, or on an
  // error: check ok()). The key stays valid until the next call.
  bool EnterObject();
  bool NextMember(std::string_view& key);
  // NextMember for a caller that knows which member most likely comes next: when the text there
  // is exactly `quoted` (a key with nothing escaped, in quotes, then the colon), it is taken
  // without a scan and hit is set; otherwise the member is read as NextMember reads it.
  bool NextMember(std::string_view& key, std::string_view quoted, bool& hit);
  // Arrays: EnterArray, then NextElement until false; each true leaves the reader at an element.
  bool EnterArray();
  bool NextElement();

  bool ReadString(std::string& out);
  bool ReadNumber(Number& out);
  bool ReadBool(bool& out);
  bool ReadNull();
  bool SkipValue();
  // Steps over the next value when the text there begins with `value`, which must be an object or
  // an array that a reader with these limits read whole at this same depth (so that stepping over
  // it refuses nothing reading it would refuse); false, with nothing read and no error, otherwise,
  // and always under a cap on values (a skipped value would go uncounted).
  bool SkipIfNext(std::string_view value);
  // Only white space is left.
  bool AtEnd();
  bool Fail(std::string message);

 private:
  // Our own writer puts no space between tokens: the common case costs one test.
  void SkipSpace() {
    if (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) > ' ') return;
    SkipSpaceSlow();
  }
  void SkipSpaceSlow();
  // Up to the key of the next member; false at the closing brace or on an error.
  bool MemberStart();
  bool MemberKey(std::string_view& key);
  bool Open();
  bool StringBody(std::string& out);
  bool Literal(std::string_view word);

  // Counts the value about to be read.
  bool Counted() { return ++values_ <= maxValues_ || TooManyValues(); }
  bool TooManyValues();

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  int maxDepth_;
  std::size_t values_ = 0;
  std::size_t maxValues_;
  // Per open container: whether its first member or element is still to come.
  std::string first_;
  std::string key_;
  std::string error_;
};

}  // namespace lumarest::common
