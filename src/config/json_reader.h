// A strict RFC 8259 JSON reader: validates whole documents, hands back the exact bytes of any
// value and decodes strings, without recursion and without building a tree. Containers are
// tracked on an explicit stack of one byte per level, so any depth the input can hold is read.
//
// Choices where RFC 8259 leaves a reader free:
// - Numbers of any length, precision or exponent are valid. The reader never converts them;
//   their text is handed back unchanged.
// - Strings must be valid UTF-8. Overlong forms, UTF-8-encoded surrogates (U+D800..U+DFFF),
//   code points above U+10FFFF, truncated sequences and stray continuation bytes are rejected.
// - Escaped surrogates that do not form a pair ("\ud800", "\udc00", a high one followed by
//   anything but a low one) are valid; decoding turns each lone one into U+FFFD. A valid pair
//   decodes to its one code point.
// - "\u0000" is valid and decodes to a NUL byte. Raw bytes below 0x20 inside strings are not.
// - A byte order mark is not whitespace: a document starting with EF BB BF is rejected.
// - Nesting depth is limited only by the input.
// - Duplicate member names are valid syntax; what they mean is up to the caller.
//
// Errors read "<what> at offset <n>" with the zero-based byte offset of the offending byte,
// or "unexpected end of input". The reader never throws (beyond std::bad_alloc).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ovra {

enum class JsonKind { object, array, string, number, boolean, null };

/// "an object", "an array", "a string", "a number", "a boolean" or "null", for error texts.
std::string_view describeKind(JsonKind kind);

/// Checks that `doc` is exactly one valid JSON value with only whitespace around it.
Status validateJson(std::string_view doc);

/// A pull reader over one document held in memory. Values are read in document order; the
/// caller walks the containers it cares about and skips the rest with skipValue. Spans handed
/// back point into the document, which must outlive them.
class JsonReader {
  public:
    explicit JsonReader(std::string_view doc) : doc_(doc) {}
    explicit JsonReader(const char* doc) : doc_(doc) {}
    /// The reader keeps a view of its document: a temporary string would die under it.
    explicit JsonReader(std::string&& doc) = delete;

    /// The kind of the next value, judged by its first character; consumes nothing but
    /// whitespace.
    Result<JsonKind> peek();

    /// Reads and validates the next value, whatever it holds and however deep, and returns its
    /// exact text: from its first character to its last, without the whitespace around it.
    Result<std::string_view> skipValue();

    /// Reads the number that comes next and returns its text unchanged.
    Result<std::string_view> readNumber();

    /// Reads the string that comes next into `out`, escapes decoded, as UTF-8.
    Status readString(std::string& out);

    /// Consumes the '{' of the object that comes next; its members follow via nextMember.
    Status beginObject();
    /// Moves to the next member of the current object: false at its '}' (consumed); else true
    /// with the member's decoded name in `name`, positioned on its value, which the caller
    /// must read or skip before the next call.
    Result<bool> nextMember(std::string& name);

    /// Consumes the '[' of the array that comes next; its elements follow via nextElement.
    Status beginArray();
    /// Moves to the next element of the current array: false at its ']' (consumed), else true,
    /// positioned on the element, which the caller must read or skip before the next call.
    Result<bool> nextElement();

    /// Checks that only whitespace remains after the document's value.
    Status finish();

  private:
    // Enters the object or array that opens with `open` next.
    Status begin(char open, const char* expected);
    std::string_view doc_;
    std::size_t pos_ = 0;
    // True between beginObject/beginArray and the first nextMember/nextElement: no comma is due.
    bool afterOpen_ = false;
    // The closing bracket of each container skipValue is inside, innermost last. Kept to reuse
    // its capacity from one value to the next.
    std::vector<char> closers_;
};

}  // namespace ovra
