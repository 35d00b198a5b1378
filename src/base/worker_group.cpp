/*
 * Runs tasks on threads that are started on demand. Go queues a task under mu_, a worker takes it,
 * runs it with the lock released and records its error under the lock again, and Wait closes the
 * queue and joins the threads.
 */
#include "base/worker_group.h"

#include <exception>
#include <utility>

namespace vellumar::base {

namespace {

// An exception that left a thread's function would end the process, so it is turned into an Error
// here.
Error runTask(const WorkerGroup::Task& fn, const Context& ctx) {
  try {
    return fn(ctx);
  } catch (const std::exception& e) {
    return Errorf("task failed: {}", e.what());
  } catch (...) {
    return Error::New("task failed");
  }
}

}  // namespace

WorkerGroup::WorkerGroup(size_t limit, const Context& parent, bool cancelOnFirstError)
    : limit_(limit == 0 ? 1 : limit), cancelOnError_(cancelOnFirstError), ctx_(parent.WithCancel()) {}

WorkerGroup::~WorkerGroup() { (void)Wait(); }

void WorkerGroup::Go(Task fn) {
  std::unique_lock lk(mu_);
  space_.wait(lk, [&] { return queue_.size() < limit_ || (cancelOnError_ && first_); });
  if (cancelOnError_ && first_) return;
  queue_.push_back(std::move(fn));
  // A new worker only when no idle one is left to take the task.
  bool spawn = queue_.size() > idle_ && threads_.size() < limit_;
  // The queue also counts tasks that a woken worker has not taken yet: with one idle worker and
  // one such task, a second makes 2 > 1 and starts a thread.
  lk.unlock();
  if (spawn) threads_.emplace_back([this] { work(); });
  else work_.notify_one();
}

std::deque<WorkerGroup::Task> WorkerGroup::recordLocked(Error err, bool& cancel) {
  std::deque<Task> dropped;
  if (!err || first_) return dropped;
  first_ = std::move(err);
  if (cancelOnError_) {
    cancel = true;
    dropped.swap(queue_);
  }
  return dropped;
}

void WorkerGroup::work() {
  std::unique_lock lk(mu_);
  for (;;) {
    ++idle_;
    work_.wait(lk, [&] { return !queue_.empty() || closing_; });
    --idle_;
    if (queue_.empty()) return;  // closing, nothing left to run
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    space_.notify_one();
    Error err = runTask(task, ctx_);
    task = nullptr;  // whatever it holds is released outside the lock
    lk.lock();
    bool cancel = false;
    std::deque<Task> dropped = recordLocked(std::move(err), cancel);
    if (cancel) {
      lk.unlock();
      space_.notify_all();
      ctx_.Cancel();
      dropped.clear();
      lk.lock();
    }
  }
}

Error WorkerGroup::Wait() {
  {
    std::lock_guard lk(mu_);
    closing_ = true;
  }
  work_.notify_all();
  // Joined without holding mu_, which the workers need in order to finish.
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  std::lock_guard lk(mu_);
  closing_ = false;
  return first_;
}

}  // namespace vellumar::base
