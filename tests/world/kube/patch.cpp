/*
 * Builds a new JSON object from a stored one and a patch or applied configuration, and handles the
 * sets of field pointers that describe ownership. StrategicMerge descends through smpObject and
 * smpList, which call each other for nested maps and keyed lists; ApplyMerge recurses on its own
 * and shares listKey with them. LeafFields flattens an object to escaped pointers, FieldsV1 and
 * FieldsFromV1 convert such a set to and from nested "f:" maps, and RemoveField deletes what one
 * pointer names. The merge functions return new values and leave their inputs alone, while
 * RemoveField edits its object in place.
 */
#include "patch.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

namespace kubeworld {
std::string PointerEscape(const std::string& token);
namespace {

// Merge keys of the built-in list fields that merge element-wise.
std::optional<std::string> mergeKey(const std::string& field, const Json& sample) {
  static const std::map<std::string, std::string> keys = {
      {"containers", "name"},        {"initContainers", "name"}, {"ephemeralContainers", "name"},
      {"volumes", "name"},           {"env", "name"},            {"imagePullSecrets", "name"},
      {"volumeMounts", "mountPath"}, {"volumeDevices", "devicePath"},
      {"conditions", "type"},        {"hostAliases", "ip"},      {"ownerReferences", "uid"},
      {"topologySpreadConstraints", "topologyKey"}};
  if (!sample.is_object()) return std::nullopt;
  // Container ports and service ports share this field name, so the element itself decides:
  // {containerPort: 80} merges by containerPort, {port: 80} by port, and an element with neither
  // gives no key.
  if (field == "ports") {
    if (sample.contains("containerPort")) return "containerPort";
    if (sample.contains("port")) return "port";
    return std::nullopt;
  }
  auto it = keys.find(field);
  if (it == keys.end()) return std::nullopt;
  return it->second;
}

// The first element that yields a key decides for both lists, and a is searched before b. An empty
// patch list therefore still finds the key of the original, while two empty lists or lists of
// plain values give none.
std::optional<std::string> listKey(const std::string& field, const Json& a, const Json& b) {
  for (const Json* l : {&a, &b})
    if (l->is_array())
      for (const auto& e : *l)
        if (auto k = mergeKey(field, e)) return k;
  return std::nullopt;
}

Json smpObject(const Json& original, const Json& patch);

Json smpList(const std::string& field, const Json& original, const Json& patch) {
  // Finalizers merge as a set of texts.
  if (field == "finalizers") {
    Json out = original.is_array() ? original : Json::array();
    for (const auto& v : patch)
      if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
    return out;
  }
  auto key = listKey(field, original, patch);
  if (!key) {
    // Without a key the patch list replaces the original. Elements that hold a $patch directive
    // are instructions, not data, and must not end up in the stored list.
    Json out = Json::array();
    for (const auto& e : patch)
      if (!(e.is_object() && e.contains("$patch"))) out.push_back(e);
    return out;
  }
  Json out = original.is_array() ? original : Json::array();
  // The result so far is searched for each patch element, so a second element with the same key
  // merges into what the first one left. An empty patch list keeps the original elements.
  for (const auto& e : patch) {
    if (!e.is_object() || !e.contains(*key))
      throw std::invalid_argument("map: " + e.dump() + " does not contain declared merge key: " +
                                  *key);
    auto found = std::find_if(out.begin(), out.end(), [&](const Json& o) {
      return o.is_object() && o.contains(*key) && o[*key] == e[*key];
    });
    if (e.value("$patch", "") == "delete") {
      if (found != out.end()) out.erase(found);
    } else if (found != out.end()) {
      *found = smpObject(*found, e);
    } else {
      // Merging into an empty object instead of copying e handles directives and null members just
      // as for an element that already exists.
      out.push_back(smpObject(Json::object(), e));
    }
  }
  return out;
}

// Puts the elements named in order first and lets the rest follow in their old relative order: [a,
// b, c] with order [c, a] gives [c, a, b]. The used flags place an element once even if order
// repeats it, and an entry without a counterpart is skipped.
void reorder(Json& list, const Json& order, const std::string& field) {
  if (!list.is_array() || !order.is_array()) return;
  auto key = listKey(field, list, order);
  Json sorted = Json::array();
  std::vector<bool> used(list.size(), false);
  for (const auto& want : order) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (used[i]) continue;
      bool same = key ? (list[i].is_object() && want.is_object() && list[i].contains(*key) &&
                         want.contains(*key) && list[i][*key] == want[*key])
                      : list[i] == want;
      if (same) {
        sorted.push_back(list[i]);
        used[i] = true;
        break;
      }
    }
  }
  for (std::size_t i = 0; i < list.size(); ++i)
    if (!used[i]) sorted.push_back(list[i]);
  list = std::move(sorted);
}

Json smpObject(const Json& original, const Json& patch) {
  if (!patch.is_object()) return patch;
  Json out = original.is_object() ? original : Json::object();
  if (patch.contains("$patch")) {
    // A $patch value that is not a text becomes empty here and is then rejected as an unknown
    // type.
    std::string d = patch["$patch"].is_string() ? patch["$patch"].get<std::string>() : "";
    if (d == "replace") {
      Json r = patch;
      r.erase("$patch");
      return r;
    }
    // Null signals removal: the calling smpObject erases the field, and StrategicMerge refuses it
    // at the top level.
    if (d == "delete") return Json();
    if (d != "merge") throw std::invalid_argument("unknown patch type: " + d);
  }
  // Orders wait until the fields are merged. Keys are visited sorted and "$" comes before letters,
  // so "$setElementOrder/containers" is met before "containers" has added its new elements.
  std::vector<std::pair<std::string, Json>> orders;
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    const std::string& k = it.key();
    const Json& v = it.value();
    if (k.rfind("$setElementOrder/", 0) == 0) {
      orders.emplace_back(k.substr(17), v);
      continue;
    }
    if (k.rfind("$deleteFromPrimitiveList/", 0) == 0) {
      // 25 is the length of the prefix up to and including the slash, as 17 is for the order
      // directive; the rest is the field name.
      std::string f = k.substr(25);
      if (out.contains(f) && out[f].is_array() && v.is_array()) {
        Json kept = Json::array();
        for (const auto& e : out[f])
          if (std::find(v.begin(), v.end(), e) == v.end()) kept.push_back(e);
        out[f] = kept;
      }
      continue;
    }
    if (!k.empty() && k[0] == '$') continue;
    if (v.is_null()) {
      out.erase(k);
    } else if (v.is_object()) {
      Json merged = smpObject(out.contains(k) ? out[k] : Json::object(), v);
      if (merged.is_null())
        out.erase(k);
      else
        out[k] = merged;
    } else if (v.is_array()) {
      out[k] = smpList(k, out.contains(k) ? out[k] : Json::array(), v);
    } else {
      out[k] = v;
    }
  }
  for (const auto& [f, order] : orders)
    if (out.contains(f)) reorder(out[f], order, f);
  // Runs last, so it also drops a field this patch has just set if the list does not name it.
  if (patch.contains("$retainKeys") && patch["$retainKeys"].is_array()) {
    const Json& keep = patch["$retainKeys"];
    for (auto it = out.begin(); it != out.end();) {
      if (std::find(keep.begin(), keep.end(), it.key()) == keep.end())
        it = out.erase(it);
      else
        ++it;
    }
  }
  return out;
}

// An empty map counts as a leaf, since it would otherwise leave no trace: {a: {b: 1, c: {}}}
// yields /a/b and /a/c.
void leaves(const Json& v, const std::string& prefix, FieldSet& out) {
  if (v.is_object() && !v.empty()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      leaves(it.value(), prefix + "/" + PointerEscape(it.key()), out);
  } else {
    out.insert(prefix);
  }
}

// Walks one pointer down the tree and creates the maps it lacks, so pointers with a common start
// share them. /spec/replicas becomes {"f:spec": {"f:replicas": {}}}.
void fieldsToV1(const std::vector<std::string>& tokens, std::size_t i, Json& node) {
  if (i == tokens.size()) return;
  Json& child = node["f:" + tokens[i]];
  if (child.is_null()) child = Json::object();
  fieldsToV1(tokens, i + 1, child);
}

// Reverses fieldsToV1. A node without "f:" children is a leaf, so a pointer that is also the
// parent of another one does not come back.
void v1ToFields(const Json& node, const std::string& prefix, FieldSet& out) {
  bool any = false;
  for (auto it = node.begin(); it != node.end(); ++it) {
    if (it.key().rfind("f:", 0) != 0) continue;
    any = true;
    v1ToFields(it.value(), prefix + "/" + PointerEscape(it.key().substr(2)), out);
  }
  if (!any && !prefix.empty()) out.insert(prefix);
}

// Starts behind the leading slash: "/a~1b/c" gives "a/b" and "c", and an empty pointer gives no
// tokens.
std::vector<std::string> tokens(const std::string& pointer) {
  std::vector<std::string> out;
  std::size_t pos = 1;
  while (pos <= pointer.size() && !pointer.empty()) {
    auto next = pointer.find('/', pos);
    std::string t = pointer.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    // Unescape "~1" and "~0" in that order.
    std::string u;
    // A single pass turns "~01" into "~1". Replacing "~0" in the whole text first would make a
    // slash of it.
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '~' && i + 1 < t.size()) {
        u += t[i + 1] == '1' ? '/' : '~';
        ++i;
      } else {
        u += t[i];
      }
    }
    out.push_back(u);
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  return out;
}

}  // namespace

std::string PointerEscape(const std::string& token) {
  std::string out;
  for (char c : token) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
  return out;
}

Json StrategicMerge(const Json& original, const Json& patch) {
  if (!patch.is_object()) throw std::invalid_argument("patch is not an object");
  Json out = smpObject(original, patch);
  if (out.is_null()) throw std::invalid_argument("patch deletes the whole object");
  return out;
}

Json MergePatch(const Json& original, const Json& patch) {
  Json out = original;
  out.merge_patch(patch);
  return out;
}

Json JsonPatch(const Json& original, const Json& ops) {
  if (!ops.is_array()) throw std::invalid_argument("json patch is not a list of operations");
  // The library patches a copy, so a failing operation leaves no half-changed result behind.
  try {
    return original.patch(ops);
  } catch (const nlohmann::json::exception& e) {
    throw std::invalid_argument(e.what());
  }
}

Json ApplyMerge(const Json& live, const Json& applied, bool builtin) {
  if (!applied.is_object() || !live.is_object()) return applied;
  Json out = live;
  for (auto it = applied.begin(); it != applied.end(); ++it) {
    const std::string& k = it.key();
    const Json& v = it.value();
    if (v.is_null()) {
      out.erase(k);
    } else if (v.is_object() && out.contains(k) && out[k].is_object()) {
      out[k] = ApplyMerge(out[k], v, builtin);
    } else if (v.is_array() && builtin && out.contains(k) && out[k].is_array()) {
      auto key = listKey(k, out[k], v);
      if (!key) {
        out[k] = v;
        continue;
      }
      // An applied list states the whole set of this manager's elements: keep their order and
      // merge each with its live counterpart.
      Json merged = Json::array();
      // found points into out[k], which must stay unchanged until merged is complete. Live [a, b]
      // with applied [b, c] gives the merged b and then c; a is not carried over.
      for (const auto& e : v) {
        auto found = std::find_if(out[k].begin(), out[k].end(), [&](const Json& o) {
          return o.is_object() && e.is_object() && o.contains(*key) && e.contains(*key) &&
                 o[*key] == e[*key];
        });
        merged.push_back(found != out[k].end() ? ApplyMerge(*found, e, builtin) : e);
      }
      out[k] = merged;
    } else {
      out[k] = v;
    }
  }
  return out;
}

FieldSet LeafFields(const Json& object) {
  FieldSet out;
  if (!object.is_object()) return out;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& k = it.key();
    if (k == "apiVersion" || k == "kind" || k == "status") continue;
    if (k == "metadata" && it.value().is_object()) {
      for (auto m = it.value().begin(); m != it.value().end(); ++m) {
        static const std::set<std::string> skip = {
            "name",       "namespace",         "uid",           "resourceVersion",
            "generation", "creationTimestamp", "managedFields", "deletionTimestamp",
            "selfLink",   "deletionGracePeriodSeconds", "generateName"};
        if (skip.count(m.key())) continue;
        leaves(m.value(), "/metadata/" + PointerEscape(m.key()), out);
      }
      continue;
    }
    leaves(it.value(), "/" + PointerEscape(k), out);
  }
  return out;
}

Json FieldsV1(const FieldSet& fields) {
  Json root = Json::object();
  for (const auto& f : fields) fieldsToV1(tokens(f), 0, root);
  return root;
}

FieldSet FieldsFromV1(const Json& fieldsV1) {
  FieldSet out;
  if (fieldsV1.is_object()) v1ToFields(fieldsV1, "", out);
  return out;
}

void RemoveField(Json& object, const std::string& pointer) {
  auto toks = tokens(pointer);
  if (toks.empty()) return;
  // Holds the map at each level: object, metadata, labels for /metadata/labels/app. A level that
  // is missing or is not a map ends the call without a change.
  std::vector<Json*> chain{&object};
  for (std::size_t i = 0; i + 1 < toks.size(); ++i) {
    Json* cur = chain.back();
    if (!cur->is_object() || !cur->contains(toks[i])) return;
    chain.push_back(&(*cur)[toks[i]]);
  }
  Json* parent = chain.back();
  if (!parent->is_object()) return;
  parent->erase(toks.back());
  // Drop maps that became empty, but keep the object's own top-level maps.
  for (std::size_t i = chain.size() - 1; i >= 2; --i) {
    if (chain[i]->is_object() && chain[i]->empty()) chain[i - 1]->erase(toks[i - 1]);
    else break;
  }
}

}  // namespace kubeworld
