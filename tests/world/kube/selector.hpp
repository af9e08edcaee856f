#pragma once
// Label selectors in their text form: equality ("a=b", "a==b", "a!=b"), set based
// ("a in (x,y)", "a notin (x)"), existence ("a", "!a"), joined by commas.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kubeworld {

struct Requirement {
  enum class Op { Equals, NotEquals, In, NotIn, Exists, DoesNotExist };
  std::string key;
  Op op = Op::Exists;
  std::vector<std::string> values;
};

class LabelSelector {
 public:
  // Parses the text; on a malformed selector returns nothing and sets `error`.
  static std::optional<LabelSelector> Parse(const std::string& text, std::string& error);
  bool Matches(const std::map<std::string, std::string>& labels) const;
  bool Empty() const { return reqs_.empty(); }
  const std::vector<Requirement>& Requirements() const { return reqs_; }

 private:
  std::vector<Requirement> reqs_;
};

}  // namespace kubeworld
