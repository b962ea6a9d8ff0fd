// Blocking calls (libsecret's synchronous API) kept off the Qt event loop:
// one worker thread runs them in order and the awaiting coroutine resumes
// with the result on a later turn of the loop.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include <QCoreApplication>
#include <QMetaObject>
#include <qcoro/qcorotask.h>

#include "platform/nevpn/later.h"

namespace kvr::nevpn {

// The process's one worker thread for blocking calls.
class Worker {
 public:
  static Worker& instance() {
    static Worker* worker = new Worker();  // lives as long as the process
    return *worker;
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard guard(lock_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

 private:
  Worker() {
    std::thread([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock guard(lock_);
          ready_.wait(guard, [this] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        try {
          job();
        } catch (...) {
        }
      }
    }).detach();
  }
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
};

// Runs work on the worker and resumes the caller with its value on the Qt loop.
// Await the returned task by name (g++ 12 destroys temporaries inside co_await
// twice).
template <typename T>
QCoro::Task<T> onWorker(std::function<T()> work) {
  Answer<T> answer;
  QObject* context = QCoreApplication::instance();
  Worker::instance().post([answer, work = std::move(work), context]() mutable {
    T value = work();
    QMetaObject::invokeMethod(context, [answer, value = std::move(value)]() mutable { answer.set(std::move(value)); },
                              Qt::QueuedConnection);
  });
  co_return co_await answer;
}

}  // namespace kvr::nevpn
