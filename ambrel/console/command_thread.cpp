// The console's command thread: the user's queue of work and the printed file's behind it, one
// thread that runs them.
#include <exception>
#include <utility>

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
        log(fmt::format(fmt::runtime(TR("G-Code calling host command \"{}\"")), line));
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
  const bool host = origin == CommandOrigin::host;
  post_work({command_work(std::move(line), origin), nullptr, host});
}

bool larrick::post_task(std::function<void()> task) { return post_work({std::move(task), nullptr}); }

bool larrick::submit_command(const std::string& line, std::chrono::milliseconds timeout, CommandOrigin origin) {
  if (on_command_thread()) {
    command_work(line, origin)();
    return true;
  }
  auto done = std::make_shared<WorkDone>();
  post_work({command_work(line, origin), done, origin == CommandOrigin::host});
  std::unique_lock lock(done->mutex);
  return done->cv.wait_for(lock, timeout, [&] { return done->finished; });
}

bool larrick::wait_for_commands(std::chrono::milliseconds timeout) {
  if (on_command_thread()) return true;
  auto done = std::make_shared<WorkDone>();
  // behind the host commands too: they run last
  post_work({[] {}, done}, /*behind_host_commands=*/true);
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

// Host commands come from the print thread, which must never wait: one that finds the queue
// full is dropped, and so is every one after it until the queue has run empty (the command
// thread has caught up). The user is told when such a run of drops begins, and its count when
// it ends.
bool larrick::post_work(PendingWork work, bool behind_host_commands) {
  std::unique_lock lock(cmdqueue_mutex_);
  if (command_thread_stopping_) {
    lock.unlock();
    if (work.done) work.done->finish();
    return false;
  }
  if (work.host_command) {
    if (host_commands_dropped_ > 0 || host_commands_waiting_ >= MAX_WAITING_HOST_COMMANDS) {
      const bool first = host_commands_dropped_++ == 0;
      lock.unlock();
      if (work.done) work.done->finish();
      if (first)
        logError(fmt::format(fmt::runtime(TR("Host commands from the print file are dropped: {} are waiting for the "
                                             "console already.")),
                             MAX_WAITING_HOST_COMMANDS));
      return false;
    }
    ++host_commands_waiting_;
  }
  (work.host_command || behind_host_commands ? hostqueue_ : cmdqueue_).push_back(std::move(work));
  if (!command_thread_.joinable()) {
    command_thread_ = std::thread([this] { command_thread_main(); });
    command_thread_id_ = command_thread_.get_id();
  }
  cmdqueue_cv_.notify_one();
  return true;
}

void larrick::report_dropped_host_commands(size_t dropped) {
  if (dropped == 0) return;
  logError(fmt::format(fmt::runtime(TR("{} host command(s) from the print file were dropped; the print went on.")),
                       dropped));
}

void larrick::command_thread_main() {
  command_thread_id_ = std::this_thread::get_id();
  for (;;) {
    PendingWork work;
    size_t dropped_run = 0;
    {
      std::unique_lock lock(cmdqueue_mutex_);
      cmdqueue_cv_.wait(lock,
                        [&] { return command_thread_stopping_ || !cmdqueue_.empty() || !hostqueue_.empty(); });
      if (command_thread_stopping_) break;
      // the user's commands go ahead of those from a printed file
      std::deque<PendingWork>& queue = cmdqueue_.empty() ? hostqueue_ : cmdqueue_;
      work = std::move(queue.front());
      queue.pop_front();
      if (work.host_command) --host_commands_waiting_;
      if (host_commands_waiting_ == 0) dropped_run = std::exchange(host_commands_dropped_, 0);
    }
    report_dropped_host_commands(dropped_run);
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
    for (PendingWork& work : hostqueue_) dropped.push_back(std::move(work));
    hostqueue_.clear();
    host_commands_waiting_ = 0;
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
