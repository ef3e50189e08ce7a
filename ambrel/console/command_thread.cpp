// The console's command thread: one queue of work, one thread that runs it.
#include <exception>

#include "ambrel/console/larrick.hpp"

namespace ambrel {

thread_local larrick::CommandOrigin larrick::current_origin_ = larrick::CommandOrigin::user;

// A waiter's view of one piece of posted work.
struct WorkDone {
  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;
  void finish() {
    std::lock_guard lock(mutex);
    finished = true;
    cv.notify_all();
  }
};

std::function<void()> larrick::command_work(std::string line, CommandOrigin origin) {
  switch (origin) {
    case CommandOrigin::host:
      return [this, line = std::move(line)] {
        // Every line run from here, a macro's lines included, goes through the allow list.
        ++host_command_depth_;
        try {
          onecmd(line);
        } catch (...) {
          --host_command_depth_;
          throw;
        }
        --host_command_depth_;
      };
    case CommandOrigin::remote:
      return [this, line = std::move(line)] {
        current_origin_ = CommandOrigin::remote;
        try {
          onecmd(line);
        } catch (...) {
          current_origin_ = CommandOrigin::user;
          throw;
        }
        current_origin_ = CommandOrigin::user;
      };
    case CommandOrigin::user:
      break;
  }
  return [this, line = std::move(line)] { dispatch_line(line); };
}

void larrick::post_command(std::string line, CommandOrigin origin) {
  post_work({command_work(std::move(line), origin), nullptr});
}

bool larrick::post_task(std::function<void()> task) { return post_work({std::move(task), nullptr}); }

bool larrick::submit_command(const std::string& line, std::chrono::milliseconds timeout, CommandOrigin origin) {
  if (on_command_thread()) {
    command_work(line, origin)();
    return true;
  }
  auto done = std::make_shared<WorkDone>();
  post_work({command_work(line, origin), done});
  std::unique_lock lock(done->mutex);
  return done->cv.wait_for(lock, timeout, [&] { return done->finished; });
}

bool larrick::wait_for_commands(std::chrono::milliseconds timeout) {
  if (on_command_thread()) return true;
  auto done = std::make_shared<WorkDone>();
  post_work({[] {}, done});
  std::unique_lock lock(done->mutex);
  return done->cv.wait_for(lock, timeout, [&] { return done->finished; });
}

void larrick::submit_command(const std::string& line) {
  if (on_command_thread()) {
    dispatch_line(line);
    return;
  }
  auto done = std::make_shared<WorkDone>();
  post_work({[this, line] { dispatch_line(line); }, done});
  std::unique_lock lock(done->mutex);
  done->cv.wait(lock, [&] { return done->finished; });
}

bool larrick::post_work(PendingWork work) {
  std::unique_lock lock(cmdqueue_mutex_);
  if (command_thread_stopping_) {
    lock.unlock();
    if (work.done) work.done->finish();
    return false;
  }
  cmdqueue_.push_back(std::move(work));
  if (!command_thread_.joinable()) {
    command_thread_ = std::thread([this] { command_thread_main(); });
    command_thread_id_ = command_thread_.get_id();
  }
  cmdqueue_cv_.notify_one();
  return true;
}

void larrick::command_thread_main() {
  command_thread_id_ = std::this_thread::get_id();
  for (;;) {
    PendingWork work;
    {
      std::unique_lock lock(cmdqueue_mutex_);
      cmdqueue_cv_.wait(lock, [&] { return command_thread_stopping_ || !cmdqueue_.empty(); });
      if (command_thread_stopping_) break;
      work = std::move(cmdqueue_.front());
      cmdqueue_.pop_front();
    }
    // An interrupt belongs to the command it was meant for, never to the next one.
    interrupted_ = false;
    command_running_ = true;
    try {
      work.run();
    } catch (const std::exception& ex) {
      logError(ex.what());
    } catch (...) {
      logError(TR("A command failed with an unknown error."));
    }
    command_running_ = false;
    if (work.done) work.done->finish();
  }
}

void larrick::stop_command_thread() {
  std::thread thread;
  std::deque<PendingWork> dropped;
  {
    std::unique_lock lock(cmdqueue_mutex_);
    command_thread_stopping_ = true;
    dropped.swap(cmdqueue_);
    // From the command thread itself (exit in a window) the loop just ends after this work;
    // whoever stops it next from another thread joins it.
    if (!on_command_thread()) thread = std::move(command_thread_);
    cmdqueue_cv_.notify_all();
  }
  for (PendingWork& work : dropped)
    if (work.done) work.done->finish();
  if (thread.joinable()) {
    interrupt();  // a waiting command (monitor, upload, block_until_online) gives up
    notify_state();
    thread.join();
  }
}

}  // namespace ambrel
