/*
 * Turns "v"-prefixed text into SemVer values and ranks them. Parse peels the text from the right:
 * build metadata after the first "+", then the pre-release after the first "-", then one to three
 * numbers. String writes the full three-number form back, and CompareVersionTexts parses two texts
 * and hands them to Compare. Compare relies on identifiers having passed Parse's checks, since it
 * ranks numeric ones by length before digits.
 */
#include "core/semver.hpp"

#include <charconv>

namespace core {

namespace {

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Refuses an empty part, a leading zero ("01") and a number above 64 bits, which from_chars
// reports as out of range; "0" alone passes.
bool parseNum(std::string_view s, std::uint64_t& out) {
  if (!allDigits(s)) return false;
  if (s.size() > 1 && s[0] == '0') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool identOk(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto p = s.find('.', start);
    // A dot at either end or two in a row yields an empty piece, and empty text yields one too,
    // which the callers' checks then reject.
    out.push_back(s.substr(start, p == std::string_view::npos ? s.npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

}  // namespace

std::optional<SemVer> SemVer::Parse(std::string_view text) {
  if (text.size() < 2 || text[0] != 'v') return std::nullopt;
  text.remove_prefix(1);
  SemVer v;
  // Build goes first because it may itself hold "-": in v1.2.3+a-b the dash must not start a
  // pre-release.
  if (auto plus = text.find('+'); plus != text.npos) {
    std::string_view b = text.substr(plus + 1);
    for (auto id : splitDots(b))
      if (!identOk(id)) return std::nullopt;
    v.build = std::string(b);
    text = text.substr(0, plus);
  }
  std::string_view core = text;
  if (auto dash = text.find('-'); dash != text.npos) {
    core = text.substr(0, dash);
    std::string_view pre = text.substr(dash + 1);
    for (auto id : splitDots(pre)) {
      if (!identOk(id)) return std::nullopt;
      if (allDigits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
      v.prerelease.emplace_back(id);
    }
  }
  auto parts = splitDots(core);
  if (parts.empty() || parts.size() > 3) return std::nullopt;
  std::uint64_t* fields[3] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < parts.size(); i++)
    if (!parseNum(parts[i], *fields[i])) return std::nullopt;
  // The shorthand forms take no pre-release or build part.
  if (parts.size() < 3 && (!v.prerelease.empty() || !v.build.empty())) return std::nullopt;
  return v;
}

std::string SemVer::String() const {
  std::string s = "v" + std::to_string(major) + "." + std::to_string(minor) + "." +
                  std::to_string(patch);
  if (!prerelease.empty()) {
    s += "-";
    for (std::size_t i = 0; i < prerelease.size(); i++) {
      if (i) s += ".";
      s += prerelease[i];
    }
  }
  if (!build.empty()) s += "+" + build;
  return s;
}

int Compare(const SemVer& a, const SemVer& b) {
  auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  if (a.prerelease.empty() && b.prerelease.empty()) return 0;
  if (a.prerelease.empty()) return 1;
  if (b.prerelease.empty()) return -1;
  for (std::size_t i = 0; i < a.prerelease.size() && i < b.prerelease.size(); i++) {
    const auto& x = a.prerelease[i];
    const auto& y = b.prerelease[i];
    bool xn = allDigits(x), yn = allDigits(y);
    if (xn && yn) {
      // Without leading zeros a longer number is a larger one, so identifiers of any length
      // compare without overflow: "9" ranks below "10" by size, "10" below "11" by text.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers rank lower
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // With all shared identifiers equal, the longer list wins: v1.0.0-rc ranks below v1.0.0-rc.1.
  return cmp(a.prerelease.size(), b.prerelease.size());
}

int CompareVersionTexts(std::string_view a, std::string_view b) {
  auto va = SemVer::Parse(a);
  auto vb = SemVer::Parse(b);
  if (!va && !vb) return 0;
  if (!va) return -1;
  if (!vb) return 1;
  return Compare(*va, *vb);
}

}  // namespace core
