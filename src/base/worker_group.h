// Bounded fan-out: at most `limit` worker threads take tasks from a short
// queue, so threads and memory stay the same whatever the number of tasks.
// Wait joins the workers and returns the first error. With
// cancelOnFirstError the shared context is cancelled on the first failure,
// so running tasks can stop early and queued ones are dropped unstarted.
//
// Go and Wait belong to the one thread that owns the group; tasks run on the
// workers and may not call back into their own group.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vellumar::base {

class WorkerGroup {
 public:
  using Task = std::function<Error(const Context&)>;

  explicit WorkerGroup(size_t limit, const Context& parent = Context::Background(),
                       bool cancelOnFirstError = false);
  ~WorkerGroup();  // waits for every task
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;

  // Queues fn; blocks the caller while `limit` tasks are already waiting, so
  // a producer of many tasks never runs far ahead of the workers. In
  // cancel-on-error mode, once a task has failed fn is dropped unstarted.
  void Go(Task fn);
  // Runs every queued task to its end, joins the workers and returns the
  // first error (in completion order), or none. The group may be used again.
  Error Wait();
  // The context handed to every task.
  const Context& context() const { return ctx_; }

 private:
  void work();
  // Records a task's error; returns the tasks dropped by a cancellation so
  // the caller destroys them outside the lock.
  std::deque<Task> recordLocked(Error err, bool& cancel);

  const size_t limit_;
  const bool cancelOnError_;
  const Context ctx_;
  std::mutex mu_;
  std::condition_variable work_;   // a task was queued, or the group closes
  std::condition_variable space_;  // the queue has room again
  // Guarded by mu_.
  std::deque<Task> queue_;
  size_t idle_ = 0;  // workers waiting for a task
  bool closing_ = false;
  Error first_;
  // Touched only by the owning thread (Go and Wait).
  std::vector<std::thread> threads_;
};

}  // namespace vellumar::base
