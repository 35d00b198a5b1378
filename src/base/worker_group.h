// Bounded fan-out: at most `limit` tasks run at once, each on its own
// thread; Wait joins them all and returns the first error. With
// cancelOnFirstError the shared context is cancelled on the first failure,
// so running tasks can stop early and queued ones are not started.
#pragma once

#include <condition_variable>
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
  ~WorkerGroup();  // joins
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;

  // Starts fn once a slot is free (blocking the caller until then). When
  // the group's context has already ended in cancel-on-error mode, fn is not
  // started.
  void Go(Task fn);
  // Joins every task; the first error (in completion order), or none.
  Error Wait();
  // The context handed to every task.
  const Context& context() const { return ctx_; }

 private:
  size_t limit_;
  bool cancelOnError_;
  Context ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t running_ = 0;
  Error first_;
  std::vector<std::thread> threads_;
};

}  // namespace vellumar::base
