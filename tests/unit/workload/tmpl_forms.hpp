#pragma once
// Checkers of results that are random by nature (keys, certificates...): each says whether our
// result is of the same form as the reference's, as the corpus's "check" field names them.
#include <functional>
#include <map>
#include <string>

namespace tmplref {

// Empty when `ours` and `ref` are of the same form, else what differs.
using Checker = std::function<std::string(const std::string& ours, const std::string& ref)>;

inline std::map<std::string, Checker>& Checkers() {
  static std::map<std::string, Checker> checkers = {
      // Same length in bytes: random texts of a given size.
      {"same-length",
       [](const std::string& ours, const std::string& ref) -> std::string {
         if (ours.size() == ref.size()) return "";
         return "lengths differ: " + std::to_string(ours.size()) + " against " +
                std::to_string(ref.size());
       }},
  };
  return checkers;
}

}  // namespace tmplref
