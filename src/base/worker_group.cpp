#include "base/worker_group.h"

namespace vellumar::base {

WorkerGroup::WorkerGroup(size_t limit, const Context& parent, bool cancelOnFirstError)
    : limit_(limit == 0 ? 1 : limit), cancelOnError_(cancelOnFirstError), ctx_(parent.WithCancel()) {}

WorkerGroup::~WorkerGroup() { Wait(); }

void WorkerGroup::Go(Task fn) {
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return running_ < limit_; });
    if (cancelOnError_ && first_) return;
    ++running_;
  }
  threads_.emplace_back([this, fn = std::move(fn)] {
    Error err;
    try {
      err = fn(ctx_);
    } catch (const std::exception& e) {
      err = Errorf("task failed: {}", e.what());
    } catch (...) {
      err = Error::New("task failed");
    }
    bool cancel = false;
    {
      std::lock_guard lk(mu_);
      --running_;
      if (err && !first_) {
        first_ = err;
        cancel = cancelOnError_;
      }
    }
    cv_.notify_all();
    if (cancel) ctx_.Cancel();
  });
}

Error WorkerGroup::Wait() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  std::lock_guard lk(mu_);
  return first_;
}

}  // namespace vellumar::base
