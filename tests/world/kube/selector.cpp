/*
 * Parses a label selector text into a list of requirements and tests label maps against it. Parse
 * splits the text at its top-level commas, recognises the operator of each part, checks key and
 * values and stores the result; Matches then requires all of them to hold. The first bad part ends
 * parsing with an error text, so a half-read selector is not returned. A blank text gives a
 * selector without requirements, which matches any labels.
 */
#include "selector.hpp"

#include <algorithm>
#include <cctype>

namespace kubeworld {
namespace {

std::string trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

bool validKey(const std::string& k) {
  if (k.empty() || k.size() > 316) return false;
  return std::all_of(k.begin(), k.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
           c == '/';
  });
}

// An empty value passes, so "a=" is accepted and asks for a label whose value is empty.
bool validValue(const std::string& v) {
  if (v.size() > 63) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

// Splits at commas that are not inside parentheses.
std::vector<std::string> splitTop(const std::string& s, bool& balanced) {
  // "a in (x,y),b" gives "a in (x,y)" and "b". A trailing comma leaves an empty last part, which
  // Parse then rejects.
  std::vector<std::string> parts;
  int depth = 0;
  std::string cur;
  balanced = true;
  for (char c : s) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
    // Catches a closing parenthesis before its opening one, as in ")(", where the final depth is 0
    // again.
    if (depth < 0) balanced = false;
    if (c == ',' && depth == 0) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (depth != 0) balanced = false;
  parts.push_back(cur);
  return parts;
}

}  // namespace

std::optional<LabelSelector> LabelSelector::Parse(const std::string& text, std::string& error) {
  LabelSelector sel;
  if (trim(text).empty()) return sel;
  bool balanced = true;
  auto parts = splitTop(text, balanced);
  if (!balanced) {
    error = "unable to parse requirement: unbalanced parentheses in \"" + text + "\"";
    return std::nullopt;
  }
  for (const auto& raw : parts) {
    std::string p = trim(raw);
    Requirement r;
    auto bad = [&](const std::string& why) {
      error = "unable to parse requirement: " + why + " in \"" + p + "\"";
      return std::nullopt;
    };
    if (p.empty()) return bad("empty requirement");
    std::size_t pos;
    // The order of these tests matters. "a!=b" and "a==b" both contain "=", so the two-character
    // operators must be tried first; otherwise "a==b" would get the value "=b". Leftovers of a
    // wrong form, such as the "=" in "!a=b", end up in the key and fail validKey.
    if (p[0] == '!') {
      r.key = trim(p.substr(1));
      r.op = Requirement::Op::DoesNotExist;
    } else if ((pos = p.find("!=")) != std::string::npos) {
      r.key = trim(p.substr(0, pos));
      r.op = Requirement::Op::NotEquals;
      r.values.push_back(trim(p.substr(pos + 2)));
    } else if ((pos = p.find("==")) != std::string::npos) {
      r.key = trim(p.substr(0, pos));
      r.op = Requirement::Op::Equals;
      r.values.push_back(trim(p.substr(pos + 2)));
    } else if ((pos = p.find('=')) != std::string::npos) {
      r.key = trim(p.substr(0, pos));
      r.op = Requirement::Op::Equals;
      r.values.push_back(trim(p.substr(pos + 1)));
    } else if (auto open = p.find('('); open != std::string::npos) {
      if (p.back() != ')') return bad("missing closing parenthesis");
      std::string head = trim(p.substr(0, open));
      auto sp = head.find_last_of(" \t");
      if (sp == std::string::npos) return bad("missing operator");
      std::string op = trim(head.substr(sp + 1));
      r.key = trim(head.substr(0, sp));
      if (op == "in") {
        r.op = Requirement::Op::In;
      } else if (op == "notin") {
        r.op = Requirement::Op::NotIn;
      } else {
        return bad("unknown operator \"" + op + "\"");
      }
      // Cuts out the text between the parentheses: for "a in (x,y)" open is 5 and the size 10, so
      // 3 characters from position 6 give "x,y".
      std::string inner = p.substr(open + 1, p.size() - open - 2);
      std::string cur;
      // The added comma flushes the last value without a separate step after the loop.
      for (char c : inner + ",") {
        if (c == ',') {
          std::string v = trim(cur);
          if (!validValue(v)) return bad("invalid value \"" + v + "\"");
          r.values.push_back(v);
          cur.clear();
        } else {
          cur += c;
        }
      }
      if (r.values.empty() || (r.values.size() == 1 && r.values[0].empty()))
        return bad("for 'in', 'notin' operators, values set can't be empty");
    } else {
      r.key = p;
      r.op = Requirement::Op::Exists;
    }
    if (!validKey(r.key)) return bad("invalid label key \"" + r.key + "\"");
    for (const auto& v : r.values)
      if (!validValue(v)) return bad("invalid label value \"" + v + "\"");
    sel.reqs_.push_back(std::move(r));
  }
  return sel;
}

bool LabelSelector::Matches(const std::map<std::string, std::string>& labels) const {
  for (const auto& r : reqs_) {
    auto it = labels.find(r.key);
    bool has = it != labels.end();
    // Testing has first keeps the end iterator from being dereferenced.
    auto inValues = [&] {
      return has && std::find(r.values.begin(), r.values.end(), it->second) != r.values.end();
    };
    switch (r.op) {
      case Requirement::Op::Equals:
      case Requirement::Op::In:
        if (!inValues()) return false;
        break;
      // A missing label satisfies the negative operators, so "a!=b" matches an object without a.
      case Requirement::Op::NotEquals:
      case Requirement::Op::NotIn:
        if (inValues()) return false;
        break;
      case Requirement::Op::Exists:
        if (!has) return false;
        break;
      case Requirement::Op::DoesNotExist:
        if (has) return false;
        break;
    }
  }
  return true;
}

}  // namespace kubeworld
