#pragma once
// Semantic versions written with a leading "v" (v3.6.6). "v1" stands for v1.0.0 and "v1.2"
// for v1.2.0; numbers have no leading zeros; build metadata after "+" is ignored when
// comparing; a pre-release ranks below its release.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers
  std::string build;

  // Nothing when the text is not a valid version (including a missing "v").
  static std::optional<SemVer> Parse(std::string_view text);
  static bool IsValid(std::string_view text) { return Parse(text).has_value(); }

  std::string String() const;
};

// Precedence: <0, 0, >0. Build metadata is ignored.
int Compare(const SemVer& a, const SemVer& b);
// Compares two texts; an invalid text ranks below every valid one, two invalid texts are equal.
int CompareVersionTexts(std::string_view a, std::string_view b);

}  // namespace core
