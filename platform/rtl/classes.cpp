/*
 * Keeps the link between a component and its owner in step on both sides: construction enters it
 * in the owner's list and destruction takes it out, so deleting a child directly leaves the owner
 * no dangling pointer.
 */
#include "rtl/classes.h"

#include <algorithm>

#include "rtl/exceptions.h"

namespace rtl {

TComponent::TComponent(TComponent* owner) : owner_(owner) {
  if (owner_) owner_->components_.push_back(this);
}

TComponent::~TComponent() {
  DestroyComponents();
  if (owner_) owner_->Remove(this);
}

void TComponent::DestroyComponents() {
  while (!components_.empty()) delete components_.back();  // each removes itself
}

void TComponent::Remove(TComponent* c) { std::erase(components_, c); }

// Looks at direct children only; the comparison is case-sensitive, and the earliest created wins
// among equal names.
TComponent* TComponent::FindComponent(const std::string& name) const {
  for (auto* c : components_)
    if (c->Name() == name) return c;
  return nullptr;
}

int TStringList::Add(const std::string& s) {
  items_.push_back(s);
  return static_cast<int>(items_.size()) - 1;
}

std::string TStringList::Get(int index) const {
  if (index < 0 || index >= Count())
    throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  return items_[static_cast<size_t>(index)];
}

}  // namespace rtl
