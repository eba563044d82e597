// An array whose length is fixed when it is made; its elements never move, so other threads and
// layers may hold plain references into it.
#pragma once

#include <cstddef>
#include <memory>

namespace pv {

// An array whose length is fixed when it is made; its elements never move.
template <typename T>
class FixedArray {
  public:
    FixedArray() = default;
    explicit FixedArray(std::size_t n) : items_(n ? std::make_unique<T[]>(n) : nullptr), size_(n) {}
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](std::size_t i) { return items_[i]; }
    const T& operator[](std::size_t i) const { return items_[i]; }
    T* begin() { return items_.get(); }
    T* end() { return items_.get() + size_; }
    const T* begin() const { return items_.get(); }
    const T* end() const { return items_.get() + size_; }

  private:
    std::unique_ptr<T[]> items_;
    std::size_t size_ = 0;
};

}  // namespace pv
