// Room for a value that a stage makes later, or never, on the request's hot path.
#pragma once

#include <memory>
#include <new>
#include <utility>

namespace kestro {

// Like std::optional, without the cost this compiler gives an empty std::optional of a large
// type: it fills the whole payload with zeros when one is made empty (hundreds of bytes for a
// request context or a located target, every request). Deferred leaves its bytes alone until a
// value is made in them. Neither copied nor moved: it stays where it was made.
template <class T>
class Deferred {
 public:
  Deferred() noexcept {}
  ~Deferred() { reset(); }
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;

  // Makes the value, dropping any held before.
  template <class... Args>
  T& emplace(Args&&... args) {
    reset();
    T* made = ::new (static_cast<void*>(bytes_)) T(std::forward<Args>(args)...);
    held_ = true;
    return *made;
  }
  void reset() noexcept {
    if (held_) {
      held_ = false;
      std::destroy_at(get());
    }
  }

  explicit operator bool() const noexcept { return held_; }
  bool has_value() const noexcept { return held_; }
  T& operator*() noexcept { return *get(); }
  const T& operator*() const noexcept { return *get(); }
  T* operator->() noexcept { return get(); }
  const T* operator->() const noexcept { return get(); }

 private:
  T* get() noexcept { return std::launder(reinterpret_cast<T*>(bytes_)); }
  const T* get() const noexcept { return std::launder(reinterpret_cast<const T*>(bytes_)); }

  alignas(T) unsigned char bytes_[sizeof(T)];
  bool held_ = false;
};

}  // namespace kestro
