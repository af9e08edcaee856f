#pragma once
// Small text helpers shared by every module.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace core {

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
std::string_view TrimSpace(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to);
bool StartsWith(std::string_view s, std::string_view p);
bool EndsWith(std::string_view s, std::string_view p);
// Joins path elements with "/", collapsing duplicate separators (like a path join).
std::string PathJoin(std::initializer_list<std::string_view> parts);
std::string PathJoin(const std::vector<std::string>& parts);
std::string Base64Encode(std::string_view data, bool url = false, bool pad = true);
bool Base64Decode(std::string_view text, std::string& out);  // accepts std and url alphabets
std::string HexEncode(std::string_view bytes);
// A random version 4 UUID as 32 lower-case hex digits without dashes; aborts when the system's
// random source fails.
std::string NewUuidHex();
// Fills buf with bytes from the system's random source; aborts on failure.
void RandomBytes(void* buf, std::size_t n);

}  // namespace core
