// Concurrently: runs a few calls at once and gives their results together, for a read that
// needs several answers from a slow peer and should wait for the slowest, not for their sum.
// The first call runs on the caller's thread, each other one on a thread of its own; every
// result is there when it returns (an exception from the first still waits for the others).
#pragma once

#include <future>
#include <tuple>
#include <type_traits>
#include <utility>

namespace base {

template <class First, class... Rest>
std::tuple<std::invoke_result_t<First&>, std::invoke_result_t<Rest&>...> Concurrently(
    First first, Rest... rest) {
  std::tuple<std::future<std::invoke_result_t<Rest&>>...> others{
      std::async(std::launch::async, std::move(rest))...};
  auto mine = first();
  return std::apply(
      [&](auto&... other) {
        return std::tuple<std::invoke_result_t<First&>, std::invoke_result_t<Rest&>...>(
            std::move(mine), other.get()...);
      },
      others);
}

}  // namespace base
