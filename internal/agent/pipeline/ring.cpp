#include "internal/agent/pipeline/ring.h"

#include <algorithm>
#include <cassert>

namespace agent::pipeline {

std::shared_ptr<Ring> NewRing(int64_t max) {
  return std::shared_ptr<Ring>(new Ring(max < 1 ? 1 : max));
}

Ring::Ring(int64_t maxEvents) : max(maxEvents) {
  assert(max >= 1);
  buf.reserve(static_cast<std::size_t>(std::min(max, kMaxReserve)));
}

// What ring.h says of the buffer: at most `max` slots, at most `count_`
// of them in use, `head_` inside the buffer once it has any slot; and of
// its counts: each event pushed is held, discarded or out.
void Ring::CheckShape() const {
  assert(buf.size() <= static_cast<std::size_t>(max));
  assert(count_ <= buf.size());
  assert(buf.empty() ? head_ == 0 : head_ < buf.size());
  assert(pushed_ == out_ + drop + static_cast<int64_t>(count_));
  assert(next_ >= static_cast<int64_t>(count_));
}

template <typename E>
bool Ring::PushLocked(E&& e) {
  ++next_;
  const auto cap = static_cast<std::size_t>(max);
  if (count_ == cap) {  // full: the oldest slot takes the new event
    buf[head_] = std::forward<E>(e);
    head_ = (head_ + 1) % buf.size();
    ++drop;
    CheckShape();
    return true;
  }
  if (count_ < buf.size()) {
    buf[(head_ + count_) % buf.size()] = std::forward<E>(e);
  } else {
    // Every slot is in use but the bound allows more: straighten the
    // circle so the new slot goes at the end.
    std::rotate(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(head_), buf.end());
    head_ = 0;
    buf.push_back(std::forward<E>(e));
  }
  ++count_;
  CheckShape();
  return false;
}

bool Ring::Push(const Event& e) {
  platform::MutexLock lock(mu);
  ++pushed_;
  return PushLocked(e);
}

Ring::PutBackResult Ring::PutBack(std::vector<Event>&& batch) {
  platform::MutexLock lock(mu);
  PutBackResult result{.at = next_};
  // Into an empty ring that holds it all, the batch's storage becomes the
  // ring's as it is: nothing to discard, nothing moved one by one.
  if (count_ == 0 && batch.size() <= static_cast<std::size_t>(max)) {
    buf.swap(batch);
    head_ = 0;
    count_ = buf.size();
    out_ -= static_cast<int64_t>(count_);
    next_ += static_cast<int64_t>(count_);
    CheckShape();
    return result;
  }
  for (Event& e : batch) {
    --out_;
    result.discarded += PushLocked(std::move(e)) ? 1 : 0;
  }
  return result;
}

std::vector<Event> Ring::PopBatch(int64_t n) {
  std::vector<Event> out;
  PopBatch(n, out);
  return out;
}

int64_t Ring::PopBatch(int64_t n, std::vector<Event>& out) {
  out.clear();
  platform::MutexLock lock(mu);
  const int64_t first = next_ - static_cast<int64_t>(count_);
  if (n <= 0 || count_ == 0) return first;
  const auto k = std::min(static_cast<std::size_t>(n), count_);
  // The whole ring, in order and with no spare slot: its storage is handed
  // over as it is (a batch put back, for one, comes back this way).
  if (k == buf.size() && head_ == 0) {
    out.swap(buf);
    count_ = 0;
    out_ += static_cast<int64_t>(k);
    CheckShape();
    return first;
  }
  out.reserve(k);
  for (std::size_t i = 0; i < k; ++i) {
    out.push_back(std::move(buf[head_]));
    head_ = (head_ + 1) % buf.size();
  }
  count_ -= k;
  out_ += static_cast<int64_t>(k);
  if (count_ == 0) head_ = 0;
  CheckShape();
  return first;
}

int64_t Ring::Len() const {
  platform::MutexLock lock(mu);
  return static_cast<int64_t>(count_);
}

int64_t Ring::Dropped() const {
  platform::MutexLock lock(mu);
  return drop;
}

Ring::Counts Ring::Count() const {
  platform::MutexLock lock(mu);
  return {.pushed = pushed_, .dropped = drop, .held = static_cast<int64_t>(count_)};
}

}  // namespace agent::pipeline
