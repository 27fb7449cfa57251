#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace nv::netstack {

// A byte ring of bounded capacity whose storage grows with the bytes it holds and can be
// given back once drained, so an idle or slow connection costs next to nothing.
class Ring {
 public:
  explicit Ring(size_t cap) : cap_(cap) {}
  size_t size() const { return size_; }
  size_t cap() const { return cap_; }
  size_t room() const { return cap_ - size_; }
  size_t push(std::span<const uint8_t> in) {
    size_t n = std::min(in.size(), room());
    if (n == 0) return 0;
    reserve(size_ + n);
    size_t tail = (head_ + size_) % alloc_;
    size_t first = std::min(n, alloc_ - tail);
    std::memcpy(&buf_[tail], in.data(), first);
    if (n > first) std::memcpy(&buf_[0], in.data() + first, n - first);
    size_ += n;
    return n;
  }
  size_t pop(std::span<uint8_t> out) {
    size_t n = std::min(out.size(), size_);
    auto [a, b] = view(0, n);
    if (!a.empty()) std::memcpy(out.data(), a.data(), a.size());
    if (!b.empty()) std::memcpy(out.data() + a.size(), b.data(), b.size());
    drop(n);
    return n;
  }
  void drop(size_t n) {
    n = std::min(n, size_);
    if (n == 0) return;
    head_ = (head_ + n) % alloc_;
    size_ -= n;
    if (size_ == 0) head_ = 0;
  }
  // Gives large storage back once drained; a small one stays for the next burst.
  void trim() {
    if (size_ == 0 && alloc_ > kKeep) {
      buf_.reset();
      alloc_ = 0;
    }
  }
  // Bytes [off, off+n) as up to two pieces.
  std::pair<std::span<const uint8_t>, std::span<const uint8_t>> view(size_t off, size_t n) const {
    if (n == 0 || alloc_ == 0) return {};
    size_t start = (head_ + off) % alloc_;
    size_t first = std::min(n, alloc_ - start);
    return {std::span(&buf_[start], first), std::span(buf_.get(), n - first)};
  }

 private:
  static constexpr size_t kKeep = 4096, kMinAlloc = 4096;
  void reserve(size_t need) {
    if (need <= alloc_) return;
    size_t a = std::max(alloc_ ? alloc_ : kMinAlloc, kMinAlloc);
    while (a < need) a *= 2;
    a = std::min(a, cap_);
    std::unique_ptr<uint8_t[]> nb(new uint8_t[a]);  // not zeroed: only written bytes are read
    auto [x, y] = view(0, size_);
    if (!x.empty()) std::memcpy(nb.get(), x.data(), x.size());
    if (!y.empty()) std::memcpy(nb.get() + x.size(), y.data(), y.size());
    buf_ = std::move(nb);
    alloc_ = a;
    head_ = 0;
  }
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_ = 0, alloc_ = 0;
  size_t head_ = 0, size_ = 0;
};

}  // namespace nv::netstack
