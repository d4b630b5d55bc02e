#pragma once

#include <utility>

namespace hushwarden {

// A published property's one rule: `value` is stored and `signal` of `owner` emitted once,
// after the store, unless it equals the stored value (an equal assignment is no change).
template <class Owner, class T>
void publishValue(Owner* owner, T& field, T value, void (Owner::*signal)()) {
    if (field == value) return;
    field = std::move(value);
    emit(owner->*signal)();
}

}  // namespace hushwarden
