/*
 * Tests the dispatcher that hands out a component map's members group by group, only after their
 * dependencies are done, and the independent dispatcher that ignores groups and dependencies.
 * Nodes builds the map from Spec rows, and Next and ExpectAborted wrap NextComponent for the
 * common outcomes. The tests cover these cases: serial hand-out, cycles, dependencies on later
 * groups, empty groups, SetDone before or outside a hand-out, repeated SetDone, and eight threads
 * draining each kind of dispatcher.
 */
#include "internal/deliver/deploy/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kit/gerr/api_status.h"

namespace internal::deliver::deploy {
namespace {

// Nodes built from "name:group" plus the names each one waits for.
struct Spec {
  std::string name, group;
  std::vector<std::string> deps;
};

// Works in two passes: the first creates every node, so the second can resolve dependency names
// whatever the spec order. A name with no spec, such as deploy_init below, is still recorded but
// with an empty weak_ptr. With a duplicated name, the later node replaces the earlier one and
// receives both specs' dependencies.
ComponentMap Nodes(const std::vector<Spec>& specs) {
  ComponentMap nodes;
  for (const Spec& s : specs) {
    auto node = std::make_shared<Component>();
    node->ComponentName = s.name;
    node->ComponentGroup = s.group;
    nodes[s.name] = node;
  }
  for (const Spec& s : specs) {
    for (const auto& d : s.deps) {
      std::weak_ptr<Component> target;
      if (auto it = nodes.find(d); it != nodes.end()) target = it->second;
      nodes[s.name]->Dependencies.push_back({d, target});
    }
  }
  return nodes;
}

// Yields the handed-out name, or "" when nothing is ready (a null component). On an error it fails
// the expectation and also yields "".
std::string Next(IDispatcher& d, std::string_view group) {
  auto next = d.NextComponent(group);
  EXPECT_TRUE(next.has_value()) << next.error().Text();
  return next.has_value() && *next ? (*next)->ComponentName : "";
}

// An abort must carry an API status of 409, and its text must be the code prefix followed by the
// group message.
void ExpectAborted(IDispatcher& d, std::string_view group, const std::string& message) {
  auto next = d.NextComponent(group);
  ASSERT_FALSE(next.has_value());
  ASSERT_NE(next.error().AsApiStatus(), nullptr);
  EXPECT_EQ(next.error().AsApiStatus()->Status(), 409);
  EXPECT_EQ(next.error().Text(), "[100006]ERR_ABORTED: " + message);
}

TEST(Dispatcher, ChainIsHandedOutOneAtATime) {
  auto d = NewDispatcher(Nodes({{"a", "g", {}}, {"b", "g", {"a"}}, {"c", "g", {"b"}}}));
  EXPECT_EQ(Next(*d, "g"), "a");
  EXPECT_EQ(Next(*d, "g"), "");  // b waits for a, which is running
  EXPECT_FALSE(d->IsFinish("g"));
  d->SetDone("a");
  EXPECT_EQ(Next(*d, "g"), "b");
  d->SetDone("b");
  EXPECT_EQ(Next(*d, "g"), "c");
  // Finished as soon as the last member is handed out, although it still runs.
  EXPECT_TRUE(d->IsFinish("g"));
  EXPECT_EQ(Next(*d, "g"), "");
}

// Each member waits for the other, so the first call already fails without handing anything out.
// Either name may be the one reported, because the test does not fix which node is examined first.
TEST(Dispatcher, CycleIsAbortedAtOnce) {
  auto d = NewDispatcher(Nodes({{"a", "g", {"b"}}, {"b", "g", {"a"}}}));
  auto next = d->NextComponent("g");
  ASSERT_FALSE(next.has_value());
  const std::string& text = next.error().Text();
  EXPECT_TRUE(text == "[100006]ERR_ABORTED: g分组中，a被1个后续分组组件依赖" ||
              text == "[100006]ERR_ABORTED: g分组中，b被1个后续分组组件依赖")
      << text;
}

// b waits for a in its own group and for x and y in the group "later". While a runs, the answer is
// just "wait". Once a is done, nothing left in "first" can release b, so the abort counts its 2
// later-group dependencies.
TEST(Dispatcher, DependencyInLaterGroupAbortsOnceTheRestIsDone) {
  auto d = NewDispatcher(
      Nodes({{"a", "first", {}}, {"b", "first", {"a", "x", "y"}}, {"x", "later", {}}, {"y", "later", {}}}));
  EXPECT_EQ(Next(*d, "first"), "a");
  EXPECT_EQ(Next(*d, "first"), "");  // a still running: wait
  d->SetDone("a");
  ExpectAborted(*d, "first", "first分组中，b被2个后续分组组件依赖");
}

// "empty" has no members, so it is finished before anything happens. orphan sits in a group no
// call asks for.
TEST(Dispatcher, EmptyGroupAndGroupOutsideTheOrder) {
  auto d = NewDispatcher(Nodes({{"a", "g", {}}, {"orphan", "elsewhere", {}}}));
  EXPECT_TRUE(d->IsFinish("empty"));
  EXPECT_EQ(Next(*d, "empty"), "");
  EXPECT_EQ(Next(*d, "g"), "a");
  d->SetDone("a");
  EXPECT_TRUE(d->IsFinish("g"));
  EXPECT_EQ(Next(*d, "g"), "");  // the other group's member is never handed out here
}

// app waits for python and for deploy_init, which has no node. With python done and nothing
// running in g, the one remaining unmet dependency aborts the call. Marking deploy_init done then
// releases app.
TEST(Dispatcher, SetDoneBeforeHandOutAndOfUnknownNames) {
  // Installed components that are not upgraded are marked done up front.
  auto d = NewDispatcher(Nodes({{"python", "", {}}, {"app", "g", {"python", "deploy_init"}}}));
  d->SetDone("python");
  ExpectAborted(*d, "g", "g分组中，app被1个后续分组组件依赖");  // nothing runs that could release app
  d->SetDone("deploy_init");  // neither waiting nor running: only lowers its dependants
  EXPECT_EQ(Next(*d, "g"), "app");
  EXPECT_TRUE(d->IsFinish(""));  // python left the waiting set
}

// The test requires a to be handed out before b. The second SetDone("a") must not count as b
// finishing, so c stays blocked until b itself is done.
TEST(Dispatcher, SetDoneTwiceDoesNotReleaseDependantsEarly) {
  auto d = NewDispatcher(Nodes({{"a", "g", {}}, {"b", "g", {}}, {"c", "g", {"a", "b"}}}));
  std::string first = Next(*d, "g");
  std::string second = Next(*d, "g");
  ASSERT_EQ(first + second, "ab");
  d->SetDone("a");
  d->SetDone("a");  // e.g. once per host
  EXPECT_EQ(Next(*d, "g"), "");
  d->SetDone("b");
  EXPECT_EQ(Next(*d, "g"), "c");
}

// The groups and the dependency of a on b are both ignored. IsFinish stays false until all three
// names have been handed out, and then Next gives "".
TEST(IndependentDispatcher, HandsOutEachOnceIgnoringGroups) {
  auto d = NewIndependentDispatcher(Nodes({{"a", "g1", {"b"}}, {"b", "g2", {}}, {"c", "g3", {}}}));
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(d->IsFinish("whatever"));
    seen.insert(Next(*d, "ignored"));
  }
  EXPECT_EQ(seen, (std::set<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(d->IsFinish("whatever"));
  EXPECT_EQ(Next(*d, "ignored"), "");
}

// Marking a done before any hand-out removes it. Marking it a second time changes nothing.
TEST(IndependentDispatcher, DoneNamesAreNotHandedOut) {
  auto d = NewIndependentDispatcher(Nodes({{"a", "g", {}}, {"b", "g", {}}}));
  d->SetDone("a");
  d->SetDone("a");
  EXPECT_EQ(Next(*d, "g"), "b");
  EXPECT_EQ(Next(*d, "g"), "");
}

// Eight workers drain both kinds of dispatcher; every component is handed out
// exactly once and dependants only after their dependencies are done.
TEST(DispatcherConcurrency, EightWorkersHandOutEachComponentOnce) {
  // c0 to c9 have no dependencies. Each ci from c10 on waits for c(i%10) and c(i-1): for example,
  // c25 waits for c5 and c24. This makes c10 to c199 a strict chain, which exercises the order
  // check under contention.
  std::vector<Spec> specs;
  const int n = 200;
  for (int i = 0; i < n; ++i) {
    Spec s{"c" + std::to_string(i), "g", {}};
    if (i >= 10) s.deps = {"c" + std::to_string(i % 10), "c" + std::to_string(i - 1)};
    specs.push_back(s);
  }
  ComponentMap nodes = Nodes(specs);

  // Eight workers loop until the group is finished and yield on a null result. An error ends the
  // worker and marks the run failed. handed and done are shared between the workers under
  // seen_mux.
  auto drain = [&](std::shared_ptr<IDispatcher> d, bool check_order) {
    std::mutex seen_mux;
    std::map<std::string, int> handed;
    std::set<std::string> done;
    std::atomic<bool> failed{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w) {
      workers.emplace_back([&] {
        while (!d->IsFinish("g")) {
          auto next = d->NextComponent("g");
          if (!next.has_value()) {
            failed = true;
            return;
          }
          if (!*next) {
            std::this_thread::yield();
            continue;
          }
          const ComponentPtr& c = *next;
          {
            std::lock_guard lock(seen_mux);
            ++handed[c->ComponentName];
            // Only the dependency-aware dispatcher is checked for order. The independent one hands
            // out dependants freely.
            if (check_order) {
              for (const auto& dep : c->Dependencies) {
                if (!done.contains(dep.ComponentName)) failed = true;
              }
            }
            // The name is recorded as done under the lock before SetDone releases its dependants.
            // Otherwise a dependant handed to another worker could see its dependency missing from
            // done and fail the check falsely.
            done.insert(c->ComponentName);
          }
          d->SetDone(c->ComponentName);
        }
      });
    }
    for (auto& t : workers) t.join();
    EXPECT_FALSE(failed);
    // All 200 names must appear, each with a count of exactly one.
    EXPECT_EQ(handed.size(), static_cast<size_t>(n));
    for (const auto& [name, count] : handed) EXPECT_EQ(count, 1) << name;
  };
  drain(NewDispatcher(nodes), true);
  // Both dispatchers are built over the same node map.
  drain(NewIndependentDispatcher(nodes), false);
}

}  // namespace
}  // namespace internal::deliver::deploy
