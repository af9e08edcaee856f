#pragma once
// Object merging used by PATCH and server-side apply.
//
// Strategic merge patch is served as a merge patch that knows the merge keys of the common
// built-in lists (containers by name, ports by port number, env by name, ...) and the patch
// directives kubectl sends ($patch, $retainKeys, $setElementOrder, $deleteFromPrimitiveList);
// every other list is replaced whole, as the manifests of this project need.
#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace kubeworld {

using Json = nlohmann::json;

// Throws std::invalid_argument on a patch it cannot apply.
Json StrategicMerge(const Json& original, const Json& patch);
// RFC 7386 merge patch.
Json MergePatch(const Json& original, const Json& patch);
// RFC 6902 JSON patch; throws std::invalid_argument naming the failing operation.
Json JsonPatch(const Json& original, const Json& ops);
// Merges an applied configuration into a live object: maps recurse, lists with a known merge key
// merge element-wise when `builtin`, other lists are replaced.
Json ApplyMerge(const Json& live, const Json& applied, bool builtin);

// Escapes one JSON pointer token ("~" and "/").
std::string PointerEscape(const std::string& token);

// Managed field sets: leaves as JSON pointers (lists count as one leaf).
using FieldSet = std::set<std::string>;
// The fields of an object a manager can own (identity and bookkeeping fields left out).
FieldSet LeafFields(const Json& object);
Json FieldsV1(const FieldSet& fields);
FieldSet FieldsFromV1(const Json& fieldsV1);
// Removes the leaf and the parent maps it leaves empty (never the object's top-level maps).
void RemoveField(Json& object, const std::string& pointer);

}  // namespace kubeworld
