// The stand-in's building blocks: selectors, patches, managed fields and the store's rules.
#include <gtest/gtest.h>

#include "patch.hpp"
#include "selector.hpp"
#include "store.hpp"

namespace kubeworld {
namespace {

using nlohmann::json;

TEST(LabelSelector, MatchesLikeTheApiServer) {
  std::map<std::string, std::string> labels = {{"app", "web"}, {"vexaNodeStatus", "enabled"}};
  // An absent key satisfies the negative forms: "missing!=x" and "!missing" both match. Commas
  // mean "and", so "app=web, missing" fails on its second part although the first holds. The empty
  // selector matches everything.
  struct Case {
    std::string selector;
    bool match;
  } cases[] = {
      {"", true},
      {"app=web", true},
      {"app==web", true},
      {"app!=web", false},
      {"app=db", false},
      {"vexaNodeStatus in (enabled, dependent)", true},
      {"vexaNodeStatus in (dependent)", false},
      {"vexaNodeStatus notin (enabled)", false},
      {"vexaNodeStatus notin (dependent)", true},
      {"app", true},
      {"!app", false},
      {"!missing", true},
      {"missing!=x", true},
      {"app=web,vexaNodeStatus in (enabled,dependent)", true},
      {"app=web, missing", false},
  };
  for (const auto& c : cases) {
    std::string err;
    auto sel = LabelSelector::Parse(c.selector, err);
    ASSERT_TRUE(sel) << c.selector << ": " << err;
    EXPECT_EQ(sel->Matches(labels), c.match) << c.selector;
  }
  // In order: an unclosed set, an empty set, a second "=" with a trailing comma, an unknown
  // operator, and a space inside a key. The parser must return nothing and also put the expected
  // phrase in err.
  for (std::string bad : {"app in (web", "app in ()", "a=b=c,", "app wrong (x)", "bad key=1"}) {
    std::string err;
    EXPECT_FALSE(LabelSelector::Parse(bad, err)) << bad;
    EXPECT_NE(err.find("unable to parse requirement"), std::string::npos) << bad;
  }
}

TEST(StrategicMerge, MergesKnownListsByKeyAndReplacesOthers) {
  // Holds one list of each sort: containers and env are merged by "name", args is a plain list,
  // and finalizers is a list of strings that is merged as a set.
  json live = json::parse(R"({"spec":{"containers":[
      {"name":"a","image":"a:1","env":[{"name":"X","value":"1"},{"name":"Y","value":"2"}]},
      {"name":"b","image":"b:1"}],
    "args":["one","two"]},"metadata":{"finalizers":["f1"],"labels":{"k":"v","drop":"me"}}})");
  // pointer selects the part of the result to compare with want, so a case says nothing about the
  // rest of the object. An emptied list stays as [], as "primitive delete" shows, whereas a null
  // in the patch removes the key. "element order" sends no containers at all and still moves b to
  // the front.
  struct Case {
    std::string name, patch, pointer, want;
  } cases[] = {
      {"element merged by name", R"({"spec":{"containers":[{"name":"b","image":"b:2"}]}})",
       "/spec/containers", R"([{"env":[{"name":"X","value":"1"},{"name":"Y","value":"2"}],"image":"a:1","name":"a"},{"image":"b:2","name":"b"}])"},
      {"element deleted", R"({"spec":{"containers":[{"name":"a","$patch":"delete"}]}})",
       "/spec/containers", R"([{"image":"b:1","name":"b"}])"},
      {"nested list by name", R"({"spec":{"containers":[{"name":"a","env":[{"name":"Y","value":"3"}]}]}})",
       "/spec/containers/0/env", R"([{"name":"X","value":"1"},{"name":"Y","value":"3"}])"},
      {"plain list replaced", R"({"spec":{"args":["three"]}})", "/spec/args", R"(["three"])"},
      {"null removes", R"({"metadata":{"labels":{"drop":null}}})", "/metadata/labels",
       R"({"k":"v"})"},
      {"finalizers merge", R"({"metadata":{"finalizers":["f2"]}})", "/metadata/finalizers",
       R"(["f1","f2"])"},
      {"primitive delete", R"({"metadata":{"$deleteFromPrimitiveList/finalizers":["f1"]}})",
       "/metadata/finalizers", R"([])"},
      {"element order", R"({"spec":{"$setElementOrder/containers":[{"name":"b"},{"name":"a"}]}})",
       "/spec/containers/0/name", R"("b")"},
      {"replace directive", R"({"metadata":{"labels":{"$patch":"replace","only":"this"}}})",
       "/metadata/labels", R"({"only":"this"})"},
  };
  for (const auto& c : cases) {
    // Every case starts from the same live object, so the merge must return its result and leave
    // its input as it was.
    json out = StrategicMerge(live, json::parse(c.patch));
    EXPECT_EQ(out[json::json_pointer(c.pointer)], json::parse(c.want)) << c.name;
  }
  // An element without "name" cannot be matched to a live one, so the merge throws instead of
  // guessing or appending.
  EXPECT_THROW(StrategicMerge(live, json::parse(R"({"spec":{"containers":[{"image":"x"}]}})")),
               std::invalid_argument);
}

TEST(ManagedFields, RoundTripThroughFieldsV1) {
  json obj = json::parse(R"({"apiVersion":"v1","kind":"X","metadata":{"name":"n","uid":"u",
      "labels":{"a/b":"1"}},"spec":{"config":{"nodeId":"n1"},"workloads":[{"name":"w"}]},
      "status":{"s":1}})");
  // Identity fields (apiVersion, kind, name, uid) and status are not counted as owned. The "/" in
  // the label key is escaped as "~1" by the JSON pointer rules, and the workloads list is one leaf
  // that is not entered.
  FieldSet f = LeafFields(obj);
  EXPECT_EQ(f, (FieldSet{"/metadata/labels/a~1b", "/spec/config/nodeId", "/spec/workloads"}));
  EXPECT_EQ(FieldsFromV1(FieldsV1(f)), f);
  // Taking out nodeId leaves config empty, so config goes too; spec stays because it still holds
  // workloads.
  RemoveField(obj, "/spec/config/nodeId");
  EXPECT_FALSE(obj["spec"].contains("config"));
  EXPECT_TRUE(obj.contains("spec"));
}

// GoogleTest builds a new fixture for each test, so no object or revision carries over from one
// test to the next.
class StoreTest : public ::testing::Test {
 protected:
  Store store{"", false};
  ResourceType cm() { return *store.FindType("", "v1", "configmaps"); }
  // An empty m gives a write without a field manager, which the apply test uses to provoke a
  // refusal.
  WriteOptions mgr(const std::string& m, bool force = false) {
    WriteOptions w;
    w.fieldManager = m;
    w.force = force;
    return w;
  }
};

TEST_F(StoreTest, ServerSideApplyOwnsRemovesAndConflicts) {
  // All applies go to the one object "c", so the steps build on each other and their order
  // matters: who owns data.a at a given step follows from the earlier ones.
  auto apply = [&](const std::string& yaml, const WriteOptions& w) {
    return store.Patch(cm(), "default", "c", "application/apply-patch+yaml", yaml, w);
  };
  auto first = apply("apiVersion: v1\nkind: ConfigMap\nmetadata: {name: c}\ndata: {a: '1', b: '2'}\n",
                     mgr("one"));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ((*first)["metadata"]["generation"], 1);
  // The same manager dropping a field removes it.
  auto second = apply("apiVersion: v1\nkind: ConfigMap\nmetadata: {name: c}\ndata: {a: '1'}\n", mgr("one"));
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["data"], json({{"a", "1"}}));
  // Another manager changing an owned value conflicts, unless forced; the same value is shared.
  auto shared = apply("apiVersion: v1\nkind: ConfigMap\nmetadata: {name: c}\ndata: {a: '1'}\n", mgr("two"));
  EXPECT_TRUE(shared);
  // By now "one" and "two" both own data.a with the value 1, so a new value from "two" collides
  // with "one".
  auto clash = apply("apiVersion: v1\nkind: ConfigMap\nmetadata: {name: c}\ndata: {a: '9'}\n", mgr("two"));
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().code, 409);
  // The message must name the other manager and the path in dotted form.
  EXPECT_NE(clash.error().message.find("conflict with \"one\": .data.a"), std::string::npos)
      << clash.error().message;
  auto forced = apply("apiVersion: v1\nkind: ConfigMap\nmetadata: {name: c}\ndata: {a: '9'}\n", mgr("two", true));
  ASSERT_TRUE(forced);
  EXPECT_EQ((*forced)["data"]["a"], "9");
  // Without a field manager an apply is refused; a wrong kind too.
  EXPECT_EQ(apply("apiVersion: v1\nkind: ConfigMap\nmetadata: {name: c}\n", mgr("")).error().code, 400);
  EXPECT_EQ(apply("apiVersion: v1\nkind: Secret\nmetadata: {name: c}\n", mgr("x")).error().code, 400);
}

TEST_F(StoreTest, UpdatesCheckResourceVersionAndFinalizersHoldDeletion) {
  json obj = {{"metadata", {{"name", "c"}, {"finalizers", {"x/y"}}}}, {"data", {{"a", "1"}}}};
  auto created = store.Create(cm(), "default", obj, mgr("t"));
  ASSERT_TRUE(created);
  // Both copies carry the resourceVersion from creation. The update with next succeeds and moves
  // the stored version on, which makes the version in stale outdated and its update a conflict.
  json stale = *created;
  json next = *created;
  next["data"]["a"] = "2";
  ASSERT_TRUE(store.Update(cm(), "default", "c", next, mgr("t")));
  stale["data"]["a"] = "3";
  auto conflict = store.Update(cm(), "default", "c", stale, mgr("t"));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().reason, "Conflict");

  // The finalizer turns the delete into a mark: deletionTimestamp is set and the object can still
  // be read.
  auto marked = store.Delete(cm(), "default", "c");
  ASSERT_TRUE(marked);
  EXPECT_TRUE((*marked)["metadata"].contains("deletionTimestamp"));
  ASSERT_TRUE(store.Get(cm(), "default", "c"));
  // In a merge patch null removes the key. Dropping the last finalizer of a marked object
  // completes the deletion, so the patch succeeds and the following Get returns 404.
  auto last = store.Patch(cm(), "default", "c", "application/merge-patch+json",
                          R"({"metadata":{"finalizers":null}})", mgr("t"));
  ASSERT_TRUE(last);
  EXPECT_EQ(store.Get(cm(), "default", "c").error().code, 404);
}

TEST_F(StoreTest, DeletingAnOwnerRemovesItsDependents) {
  auto owner = store.Create(cm(), "default", {{"metadata", {{"name", "owner"}}}}, mgr("t"));
  ASSERT_TRUE(owner);
  // The reference needs the owner's uid, which exists only once the owner has been created.
  json dep = {{"metadata",
               {{"name", "dep"},
                {"ownerReferences",
                 {{{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"name", "owner"},
                   {"uid", (*owner)["metadata"]["uid"]}}}}}}};
  ASSERT_TRUE(store.Create(cm(), "default", dep, mgr("t")));
  ASSERT_TRUE(store.Delete(cm(), "default", "owner"));
  // Read straight after Delete with no wait, so the dependent must be gone by the time Delete
  // returns.
  EXPECT_FALSE(store.Get(cm(), "default", "dep"));
}

}  // namespace
}  // namespace kubeworld
