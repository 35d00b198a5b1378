// The task queue of the tests' HTTP servers: up to `max` handlers at once,
// as httplib's ThreadPool(max), but each thread is started only when a
// request finds every started one busy. A fake that answers a few requests
// one at a time then costs one thread instead of `max`; under wine, where
// starting and ending a thread is slow, that was most of what a short test
// took. Threads stay until the server stops, as in ThreadPool.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

namespace vellumar::testutil {

class OnDemandPool : public httplib::TaskQueue {
 public:
  explicit OnDemandPool(size_t max) : max_(max) {}
  OnDemandPool(const OnDemandPool&) = delete;
  OnDemandPool& operator=(const OnDemandPool&) = delete;
  ~OnDemandPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    if (stop_) return;  // the server's loop has ended; httplib sends nothing after
    jobs_.push_back(std::move(fn));
    // A thread woken for an earlier job still counts as idle until it runs,
    // so a new one starts whenever the queued jobs outnumber the idle threads.
    if (jobs_.size() > idle_ && threads_.size() < max_) {
      threads_.emplace_back([this] { work(); });
    } else {
      cv_.notify_one();
    }
  }

  void shutdown() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
  }

 private:
  void work() {
    std::unique_lock lk(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lk, [&] { return stop_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;  // stopped, and every queued job has run
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      fn();
      lk.lock();
    }
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stop_ = false;
};

// What every test HTTP server gets: handler threads started on demand, up
// to maxThreads, and read and write timeouts a loaded machine does not
// reach (a client kept from reading, or from sending the rest of its
// request, for httplib's default 5 s would see its exchange cut short, and
// fail as it never would against a real service).
inline void UseTestDefaults(httplib::Server& s, size_t maxThreads) {
  s.new_task_queue = [maxThreads] { return new OnDemandPool(maxThreads); };
  s.set_read_timeout(30, 0);
  s.set_write_timeout(30, 0);
}

}  // namespace vellumar::testutil
