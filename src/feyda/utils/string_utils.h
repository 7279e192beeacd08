#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "feyda/log_core/logger.h"
#include "feyda/utils/locale_utils.h"
#include "feyda/utils/version_numbers.h"

// The small text operations the whole program shares. Strings are byte strings; case mapping and
// number parsing behave as the C library does in the "C" locale, whatever the process locale is.
// Every operation is reentrant, never throws, and leaves its output arguments untouched when it
// fails. Version numbers live in version_numbers.h and the locale codes in locale_utils.h; this
// header brings them in as well.
namespace feyda {

// Decimal text of `value` ("%d" / "%lld") into `out`. Always true.
bool IntToString(int value, std::string& out);
bool Int64ToString(int64_t value, std::string& out);
std::string IntToString(int value);

// The leading decimal number of `text` as atoi reads it: leading white space and one sign are
// accepted, and a text without digits gives 0. A number beyond the range of int is clamped to
// INT_MIN or INT_MAX.
int StringToInt(const std::string& text);

// A copy of `text` with every byte mapped by tolower / toupper of the "C" locale (A-Z / a-z only).
std::string ToLower(const std::string& text);
std::string ToUpper(const std::string& text);

// A new random UUID in its canonical upper-case form (8-4-4-4-12 hexadecimal digits). Always true.
bool CreateUUIDString(std::string& out);

// `text` with every occurrence of `what` replaced by `with`, scanning left to right and resuming
// after each inserted replacement (inserted text is not scanned again). An empty `what` leaves the
// text unchanged.
std::string ReplaceAll(const std::string& text, const std::string& what, const std::string& with);

// Clears `outPieces` and fills it with the pieces of `text` between occurrences of `delimiter`, in
// order and empty pieces included, so "1.2." gives "1", "2", "". An empty text gives no pieces and
// a text without the delimiter (or an empty delimiter) gives the whole text as one piece. Returns
// the number of pieces.
size_t SplitString(std::vector<std::string>& outPieces, const std::string& text,
                   const std::string& delimiter);

// Lenient Base64 decoding of the zero-terminated `text` (`length` must not be 0 but is otherwise
// not used). White space, line breaks and every character outside "0".."z" other than "+" and "/"
// are skipped; characters inside that range that are not Base64 digits count as 0. The remaining
// characters are decoded in groups of four, each of which may be padded with "=" ("xx==" gives one
// byte, "xxx=" two), and decoding goes on after a padded group. A final group of one to three
// characters, or "=" in the first, second or only the third place of a group, is an error.
// On success `*outLength` (when given) is the number of bytes and, when that is above 0 and
// `outBytes` is given, `*outBytes` is a new buffer of that size (the caller releases it with
// delete[]); true. On failure nothing is written, a WARN goes to `logger` when one is given, and
// the result is false.
bool utilDecodeBase64Data(const char* text, size_t length, unsigned char** outBytes,
                          size_t* outLength, AbstractLogger* logger);

// The same decoding of a whole string into a byte vector, for callers that own their buffers.
// An empty text is invalid, as above. `outBytes` is replaced on success and untouched on failure.
bool utilDecodeBase64Data(const std::string& text, std::vector<unsigned char>& outBytes,
                          AbstractLogger* logger);

// True when the Perl-syntax regular expression `pattern` matches anywhere in `text`, ignoring case
// unless `caseSensitive`. A pattern that does not compile, or any error while matching, gives
// false.
bool RegexMatch(const std::string& pattern, const std::string& text, bool caseSensitive);

}  // namespace feyda
