#pragma once
// Bounded fan-out: a call for every item, at most N at once, and a return only
// when every call has returned. Every thread it starts is joined before it
// returns; nothing is detached.
//
//   auto ran = kit::task::ForEach(hosts, 5, [&](const std::string& host) { ... });
//   if (!ran) ...  // not one thread could start: no call was made
//
// Up to `limit` threads are started; each takes the next item when it is done
// with one, so the items are handed out in order. A thread that cannot be
// started leaves its share to the others (the calls only run fewer at once);
// when not one starts, no call is made and the error says why. The function
// must not throw (an escaping exception ends the program, as on any thread).
// It is called from several threads at once: whatever it shares needs a guard.

#include <cstddef>
#include <functional>
#include <iterator>
#include <ranges>

#include "kit/gerr/error.h"

namespace kit::task {

// Calls fn(i) for every i in [0, n).
kit::gerr::Result<void> ForEachIndex(size_t n, size_t limit, const std::function<void(size_t)>& fn);

// Calls fn(item) for every item of `items` (a random-access range).
template <std::ranges::random_access_range Range, class Fn>
kit::gerr::Result<void> ForEach(Range&& items, size_t limit, Fn&& fn) {
  auto first = std::ranges::begin(items);
  return ForEachIndex(static_cast<size_t>(std::ranges::size(items)), limit,
                      [&](size_t i) { fn(first[static_cast<std::ranges::range_difference_t<Range>>(i)]); });
}

}  // namespace kit::task
