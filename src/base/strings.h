// Text helpers: Unicode white-space trimming, ASCII case folding, splitting, quoting and hex.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Removes Unicode white space (ASCII blanks, NEL, NBSP, the Zs/Zl/Zp separators) at both ends.
std::string_view TrimSpace(std::string_view s);
std::string TrimSpaceCopy(std::string_view s);

std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
// Equal ignoring ASCII letter case.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// Splits at every `sep`; an empty input gives one empty piece.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Splits at runs of Unicode white space, dropping empty pieces.
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// Two lower-case hex digits per byte, and back; nothing for an odd length or a non-hex digit.
std::string HexEncode(std::string_view bytes);
std::optional<std::string> HexDecode(std::string_view hex);

// A double-quoted text with Go-style escapes (\" \\ \n \t \xNN \u...), printable otherwise.
std::string Quote(std::string_view s);

// Decodes one UTF-8 sequence at s[pos]; returns the code point and advances pos, or returns
// 0xFFFD and advances by one byte for an invalid sequence.
char32_t DecodeUtf8(std::string_view s, size_t& pos, bool* valid = nullptr);
void AppendUtf8(std::string& out, char32_t cp);
bool IsUnicodeSpace(char32_t cp);

}  // namespace base
