/*
 * Holds either a value of T or an error E in one variant, with index 0 for the value and 1 for the
 * error. A function succeeds by returning a T and fails by returning unexpected(e); callers test
 * has_value() or the bool conversion before reaching in. Reaching for the side that is not held
 * aborts the process instead of throwing. The void form keeps a success flag beside a default-made
 * error.
 */
#pragma once
// A small value-or-error type: errors are values throughout the library.
#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

namespace kestrove {

template <class E>
struct Unexpected {
  E error;
};
// Decays E, so passing an lvalue or a const reference still stores a plain error value.
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  Expected(const T& v) : v_(std::in_place_index<0>, v) {}
  Expected(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  // Any Unexpected<G> whose error converts to E is accepted; for example, sys_error gives an
  // Unexpected<SysError> that becomes a failed SysResult of any T.
  template <class G>
  Expected(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { check(); return std::get<0>(v_); }
  const T& value() const& { check(); return std::get<0>(v_); }
  T&& value() && { check(); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const E& error() const& {
    if (has_value()) std::abort();
    return std::get<1>(v_);
  }
  E&& error() && {
    if (has_value()) std::abort();
    return std::get<1>(std::move(v_));
  }

 private:
  void check() const {
    if (!has_value()) std::abort();  // a broken invariant ends the process
  }
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  // A default-made status is a success; only an Unexpected makes a failure.
  Expected() = default;
  template <class G>
  Expected(Unexpected<G> u) : err_(std::move(u.error)), ok_(false) {}
  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  void value() const {
    if (!ok_) std::abort();
  }
  const E& error() const& {
    if (ok_) std::abort();
    return err_;
  }

 private:
  E err_{};
  bool ok_ = true;
};

}  // namespace kestrove
