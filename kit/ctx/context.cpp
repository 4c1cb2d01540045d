#include "kit/ctx/context.h"

namespace kit::ctx {

Context Context::WithValue(std::string key, std::any value) const {
  Context child;
  child.node_ = std::make_shared<const Node>(Node{node_, std::move(key), std::move(value)});
  return child;
}

const std::any* Context::Value(std::string_view key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

}  // namespace kit::ctx
