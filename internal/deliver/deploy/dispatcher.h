#pragma once
// Dispatchers hand out the components of a run to the scheduling workers of a
// group. Each operation takes the dispatcher's one mutex for its whole length,
// so any number of workers may share a dispatcher and a component is handed out
// at most once.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/deliver/deploy/component.h"
#include "kit/gerr/error.h"

namespace internal::deliver::deploy {

using ComponentMap = std::map<std::string, ComponentPtr, std::less<>>;

class IDispatcher {
 public:
  virtual ~IDispatcher() = default;
  // Whether the group has nothing left to hand out (members still running do
  // not count).
  virtual bool IsFinish(std::string_view group) = 0;
  // A component ready to deploy, or null when none is ready now (ask again
  // later), or an error when the group can never finish.
  virtual kit::gerr::Result<ComponentPtr> NextComponent(std::string_view group) = 0;
  // Marks a component deployed. Marking the same name again does nothing.
  virtual void SetDone(std::string_view name) = 0;
};

// Hands out the components of one group as soon as everything they wait for
// is done.
class Dispatcher final : public IDispatcher {
 public:
  // Every node waits for the number of its dependencies.
  explicit Dispatcher(const ComponentMap& components);

  bool IsFinish(std::string_view group) override;
  // With nothing ready and nothing running while the group still has waiting
  // members, the aborted error "<group>分组中，<member>被<n>个后续分组组件依赖".
  kit::gerr::Result<ComponentPtr> NextComponent(std::string_view group) override;
  void SetDone(std::string_view name) override;

 private:
  std::mutex mux_;                          // guards everything below
  std::map<std::string, int> inDegreeMap_;  // dependencies not yet done, per component
  ComponentMap componentMap_;               // waiting: not handed out, not done
  std::vector<std::string> runningComponents_;
  std::set<std::string, std::less<>> doneComponents_;
};

// Hands out a fixed set of components in no order, ignoring the group.
class IndependentDispatcher final : public IDispatcher {
 public:
  explicit IndependentDispatcher(ComponentMap components);

  bool IsFinish(std::string_view group) override;
  // Never fails.
  kit::gerr::Result<ComponentPtr> NextComponent(std::string_view group) override;
  void SetDone(std::string_view name) override;

 private:
  std::mutex mux_;             // guards everything below
  ComponentMap componentMap_;  // not handed out yet
  std::vector<std::string> doneComponents_;
};

std::shared_ptr<Dispatcher> NewDispatcher(const ComponentMap& components);
std::shared_ptr<IndependentDispatcher> NewIndependentDispatcher(ComponentMap components);

}  // namespace internal::deliver::deploy
