// FunctionRef<R(Args...)>: a callable borrowed for the length of one call, the way a
// `const std::function&` parameter is used, without the copy of the callable (and its
// allocation, for a lambda that captures more than two pointers) that building a
// std::function costs. It holds a pointer to the callable: pass a lambda straight to
// the parameter; never keep a FunctionRef beyond the call that received it.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace rookwatchd {

template <typename Signature>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
 public:
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef> &&
                                                    std::is_invocable_r_v<R, F&, Args...>>>
  // NOLINTNEXTLINE(bugprone-forwarding-reference-overload,google-explicit-constructor)
  FunctionRef(F&& f) noexcept
      : callable_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* callable, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(callable))(std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(callable_, std::forward<Args>(args)...); }

 private:
  void* callable_;
  R (*call_)(void*, Args...);
};

}  // namespace rookwatchd
