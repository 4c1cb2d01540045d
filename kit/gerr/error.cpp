/*
 * Errors are chains of immutable shared nodes: Wrap and OfKind make a new node whose cause is the
 * given error's node, and Is walks that chain from this error outwards.
 */
#include "kit/gerr/error.h"

#include "kit/gerr/api_status.h"

namespace kit::gerr {

Error::Error(std::string text) : node_(std::make_shared<Node>(Node{std::move(text), nullptr, nullptr})) {}

Error::Error(std::shared_ptr<const ApiStatus> status)
    : node_(std::make_shared<Node>(Node{status ? status->Error() : std::string(), status, nullptr})) {}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.Text();
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, cause.node_}));
}

Error Error::OfKind(std::string text, const Error& kind) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, kind.node_}));
}

bool Error::Is(const Error& target) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
    // Two errors built separately from the same ApiStatus pointer also match.
    if (n->status && n->status == target.node_->status) return true;
  }
  return false;
}

}  // namespace kit::gerr
