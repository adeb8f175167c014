#pragma once
// Text helpers shared by the attribute and template parsers: UTF-8 decoding and encoding
// (invalid bytes read as U+FFFD), Unicode simple case mapping, white space and the cache
// key of a text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace attribute {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes one code point at the start of `bytes` (which must not be empty) into `cp` and
// returns how many bytes it took. A byte that does not begin a valid sequence takes one byte
// and reads as U+FFFD.
std::size_t DecodeOne(std::string_view bytes, char32_t& cp);

std::u32string DecodeUTF8(std::string_view text);
void AppendUTF8(std::string& out, char32_t cp);
void AppendUTF8(std::string& out, std::u32string_view cps);
std::string EncodeUTF8(std::u32string_view cps);

// Simple (one code point to one code point) case mapping.
char32_t SimpleLower(char32_t cp);
char32_t SimpleUpper(char32_t cp);

// Characters with the Unicode White_Space property.
bool IsWhiteSpace(char32_t cp);
std::u32string_view TrimWhiteSpace(std::u32string_view text);

// The SHA-1 digest of the text's bytes as 40 lower-case hexadecimal digits.
std::string CacheKey(std::string_view text);

}  // namespace attribute
