#include "core/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <system_error>
#include <thread>
#include <utility>


extern char** environ;

namespace rb {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadChunk = 64 * 1024;
// The pipe of a streamed standard input holds this much (the default
// unprivileged limit), so a frame of video goes over in a few writes.
constexpr int kStreamPipeBytes = 1 << 20;

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Both ends close-on-exec; posix_spawn's dup2 clears the flag on the copy the
// child gets.
Result<void> MakePipe(int (&fds)[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(OsErrorText(errno));
  return Ok();
}

void SetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// One output stream of the child: its pipe, its kept text and the line not yet
// complete.
struct Stream {
  int fd = -1;
  bool keep = true;
  std::function<void(std::string_view)> on_line;
  std::function<void(std::string_view)> on_bytes;
  std::string* text = nullptr;
  std::string partial;
  std::optional<std::size_t> limit;  // kept bytes past which the stream is over
  std::optional<std::size_t> tail;    // kept bytes at the end that matter
  bool over = false;

  void Deliver(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    on_line(line);
  }

  void Take(std::string_view chunk) {
    if (over) return;
    if (on_bytes) on_bytes(chunk);
    if (keep) {
      text->append(chunk);
      if (limit && text->size() > *limit) {
        text->resize(*limit);
        over = true;
        return;
      }
      // Dropping the head only once it is twice the tail keeps the copying linear.
      if (tail && text->size() > 2 * *tail) text->erase(0, text->size() - *tail);
    }
    if (!on_line) return;
    partial.append(chunk);
    std::size_t start = 0;
    for (std::size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
      Deliver(std::string_view(partial).substr(start, nl - start));
    }
    partial.erase(0, start);
  }

  void Finish() {
    CloseFd(fd);
    if (keep && tail && text->size() > *tail) text->erase(0, text->size() - *tail);
    if (on_line && !partial.empty()) Deliver(partial);
    partial.clear();
  }

  // Reads what the pipe holds now; closes the stream at its end.
  void ReadAvailable() {
    char buffer[kReadChunk];
    while (fd >= 0) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        Take(std::string_view(buffer, static_cast<std::size_t>(n)));
        if (over) CloseFd(fd);  // nothing more is wanted; the child is killed
      } else if (n == 0) {
        Finish();
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return;
      } else {
        Finish();
      }
    }
  }
};

// Writes to the child's standard input without letting a closed pipe raise
// SIGPIPE in this process: the signal is blocked on this thread for the write
// and a pending one is taken back. Answers the bytes written, or -1 with errno.
ssize_t WriteWithoutSigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set;
  sigset_t old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  const int saved_errno = errno;
  // A write the reader left part way through answers the bytes it took and
  // still raises the signal, so look for it whatever the answer.
  sigpending(&pending);
  if (!was_pending && sigismember(&pending, SIGPIPE) == 1) {
    const timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved_errno;
  return n;
}



// Everything the new child needs, prepared before the fork: after it the
// child may only make system calls (no allocation, no locks).
struct SpawnPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  const char* working_dir = nullptr;  // null: stay where we are
  int stdio[3] = {-1, -1, -1};        // become the child's 0, 1 and 2
  pid_t parent = -1;
  int report_fd = -1;  // close-on-exec; gets errno when the exec fails
  int niceness = 0;
};

// The forked child: dies with the thread that forked it (that thread lives
// until the child is reaped, so in effect with the program, also on SIGKILL),
// takes its three streams, closes every other descriptor, restores default
// signal handling and runs the program. Only async-signal-safe calls.
[[noreturn]] void RunChild(const SpawnPlan& plan) {
  int error_number = 0;
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    error_number = errno;
  } else if (::getppid() != plan.parent) {
    ::_exit(127);  // the program died before the request took effect
  }
  // Above 2 first, so no stream's source is overwritten by another's dup2.
  int moved[3] = {-1, -1, -1};
  for (int i = 0; i < 3 && error_number == 0; ++i) {
    moved[i] = ::fcntl(plan.stdio[i], F_DUPFD_CLOEXEC, 3);
    if (moved[i] < 0) error_number = errno;
  }
  for (int i = 0; i < 3 && error_number == 0; ++i) {
    if (::dup2(moved[i], i) < 0) error_number = errno;
  }
  if (error_number == 0) {
    // Descriptors other parts of the program opened without close-on-exec
    // (sockets, files) must not leak into the child; the report pipe stays
    // until the exec closes it.
    if (plan.report_fd > 3) ::syscall(SYS_close_range, 3, plan.report_fd - 1, 0);
    ::syscall(SYS_close_range, plan.report_fd + 1, ~0U, 0);
    if (plan.working_dir != nullptr && ::chdir(plan.working_dir) != 0) error_number = errno;
    // Lowering the priority cannot fail for want of rights; a failure would
    // only leave the child at the program's own.
    if (plan.niceness > 0) {
      (void)::setpriority(PRIO_PROCESS, 0, ::getpriority(PRIO_PROCESS, 0) + plan.niceness);
    }
  }
  if (error_number == 0) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &default_action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.program, plan.argv, environ);
    error_number = errno;
  }
  while (::write(plan.report_fd, &error_number, sizeof error_number) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// The thread that forks one child and reaps it. A child asked to die with
// its parent dies when the forking *thread* ends, so the child is not forked
// by the caller (a pool thread that may end first) but by this thread, which
// ends only after the child has.
class Watcher {
 public:
  struct Started {
    pid_t pid;
    int pidfd;  // opened before the child can be reaped, so it names this child
    std::shared_ptr<Watcher> watcher;
  };

  // Starts the child. Failure: the errno of the fork, the exec or the pidfd.
  static std::expected<Started, int> Start(SpawnPlan plan) {
    auto watcher = std::make_shared<Watcher>();
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
    plan.report_fd = report[1];
    plan.parent = ::getpid();
    try {
      std::thread([watcher, plan, report_read = report[0]] { watcher->Run(plan, report_read); })
          .detach();
    } catch (const std::system_error& e) {
      ::close(report[0]);
      ::close(report[1]);
      return std::unexpected(e.code().value());
    }
    std::unique_lock lock(watcher->mu_);
    watcher->cv_.wait(lock, [&] { return watcher->started_; });
    if (watcher->start_error_ != 0) return std::unexpected(watcher->start_error_);
    return Started{watcher->pid_, watcher->pidfd_, watcher};
  }

  // The wait status once the child has ended; none when it was reaped
  // elsewhere (SIGCHLD ignored).
  std::optional<int> Status() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return reaped_; });
    return status_;
  }

 private:
  void Run(const SpawnPlan& plan, int report_read) {
    // No handler of this process may run in the child between fork and exec.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    const pid_t pid = ::fork();
    int error_number = 0;
    if (pid == 0) RunChild(plan);
    if (pid < 0) error_number = errno;
    ::close(plan.report_fd);
    if (pid > 0) {
      // Nothing arrives when the exec succeeded: the pipe closes with it.
      ssize_t got;
      do {
        got = ::read(report_read, &error_number, sizeof error_number);
      } while (got < 0 && errno == EINTR);
      if (got != static_cast<ssize_t>(sizeof error_number)) error_number = 0;
    }
    ::close(report_read);
    std::optional<int> status;
    if (pid > 0) {
      if (error_number == 0) {
        const int pidfd = PidfdOpen(pid);
        if (pidfd < 0) {
          error_number = errno;
          ::kill(pid, SIGKILL);
        } else {
          Publish(pid, pidfd, 0);
        }
      }
      int raw = 0;
      pid_t got;
      do {
        got = ::waitpid(pid, &raw, 0);
      } while (got < 0 && errno == EINTR);
      if (got == pid) status = raw;
    }
    if (error_number != 0) Publish(-1, -1, error_number);
    std::lock_guard lock(mu_);
    status_ = status;
    reaped_ = true;
    cv_.notify_all();
  }

  void Publish(pid_t pid, int pidfd, int error_number) {
    std::lock_guard lock(mu_);
    pid_ = pid;
    pidfd_ = pidfd;
    start_error_ = error_number;
    started_ = true;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int start_error_ = 0;
  bool reaped_ = false;
  std::optional<int> status_;
};

}  // namespace

struct ChildProcess::Impl {
  ProcessOptions options;
  pid_t pid = -1;
  int pidfd = -1;  // open for the object's whole life so Kill stays safe
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  std::chrono::steady_clock::time_point started;
  std::atomic<bool> waited{false};
  bool reaped = false;  // touched only by the waiting thread and the destructor

  // Reaps the child (it has ended or is being killed); answers its status.
  std::shared_ptr<Watcher> watcher;  // forked the child and reaps it

  std::optional<int> Reap() {
    if (reaped) return std::nullopt;
    reaped = true;
    return watcher->Status();
  }

  // Whether the child has ended (its pidfd reads ready), without waiting.
  bool Ended() const {
    if (pidfd < 0) return false;
    pollfd fd{pidfd, POLLIN, 0};
    return ::poll(&fd, 1, 0) > 0;
  }
};

ChildProcess::ChildProcess() : impl_(std::make_unique<Impl>()) {}

ChildProcess::~ChildProcess() {
  if (!impl_->reaped) {
    Kill();
    impl_->Reap();
  }
  CloseFd(impl_->stdin_fd);
  CloseFd(impl_->stdout_fd);
  CloseFd(impl_->stderr_fd);
  CloseFd(impl_->pidfd);
}

Result<std::shared_ptr<ChildProcess>> ChildProcess::Start(ProcessOptions options) {
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fd :
         {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]}) {
      CloseFd(*fd);
    }
  };
  if (options.stdin_data || options.stdin_stream) {
    if (auto made = MakePipe(in_pipe); !made) return Fail(made.error());
  } else {
    in_pipe[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in_pipe[0] < 0) return Fail(OsErrorText(errno));
  }
  if (auto made = MakePipe(out_pipe); !made) {
    close_all();
    return Fail(made.error());
  }
  if (auto made = MakePipe(err_pipe); !made) {
    close_all();
    return Fail(made.error());
  }

  const std::string program = options.program.string();
  std::vector<char*> argv;
  argv.reserve(options.args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& arg : options.args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string working_dir = options.working_dir ? options.working_dir->string() : "";

  SpawnPlan plan;
  plan.program = program.c_str();
  plan.argv = argv.data();
  plan.working_dir = options.working_dir ? working_dir.c_str() : nullptr;
  plan.niceness = options.niceness;
  plan.stdio[0] = in_pipe[0];
  plan.stdio[1] = out_pipe[1];
  plan.stdio[2] = err_pipe[1];
  auto started = Watcher::Start(plan);
  CloseFd(in_pipe[0]);
  CloseFd(out_pipe[1]);
  CloseFd(err_pipe[1]);
  if (!started) {
    close_all();
    return Fail(OsErrorText(started.error()));
  }
  const pid_t pid = started->pid;

  std::shared_ptr<ChildProcess> child(new ChildProcess());
  Impl& impl = *child->impl_;
  impl.pid = pid;
  impl.watcher = std::move(started->watcher);
  impl.pidfd = started->pidfd;
  impl.started = std::chrono::steady_clock::now();
  impl.stdin_fd = std::exchange(in_pipe[1], -1);
  impl.stdout_fd = std::exchange(out_pipe[0], -1);
  impl.stderr_fd = std::exchange(err_pipe[0], -1);
  for (int fd : {impl.stdin_fd, impl.stdout_fd, impl.stderr_fd}) {
    if (fd >= 0) SetNonBlocking(fd);
  }
  impl.options = std::move(options);
  return child;
}

void ChildProcess::Kill() {
  if (impl_->pidfd >= 0) syscall(SYS_pidfd_send_signal, impl_->pidfd, SIGKILL, nullptr, 0);
}

int ChildProcess::pid() const { return impl_->pid; }

ProcessOutcome ChildProcess::Wait() {
  Impl& impl = *impl_;
  ProcessOutcome outcome;
  if (impl.waited.exchange(true)) return outcome;

  std::atomic<bool> cancel_fired{false};
  CancelCallback on_cancel(impl.options.cancel, [this, &cancel_fired] {
    // A child that had already ended was not ended by the cancel: its
    // outcome is its own.
    if (!impl_->Ended()) cancel_fired = true;
    Kill();
  });

  Stream out{std::exchange(impl.stdout_fd, -1),
             impl.options.keep_stdout,
             impl.options.on_stdout_line,
             impl.options.on_stdout_bytes,
             &outcome.stdout_text,
             {},
             impl.options.stdout_limit,
             std::nullopt};
  Stream err{std::exchange(impl.stderr_fd, -1),
             impl.options.keep_stderr,
             impl.options.on_stderr_line,
             nullptr,
             &outcome.stderr_text,
             {},
             std::nullopt,
             impl.options.stderr_tail};
  const std::string stdin_data = impl.options.stdin_data.value_or("");
  std::size_t stdin_written = 0;
  // A streamed input is written by a thread of its own, blocking, and never
  // polled here; the child's end of the pipe closes when it ends, which
  // fails the next write.
  std::thread streamer;
  if (impl.stdin_fd >= 0 && impl.options.stdin_stream) {
    const int fd = std::exchange(impl.stdin_fd, -1);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    (void)::fcntl(fd, F_SETPIPE_SZ, kStreamPipeBytes);  // fewer wake-ups; the default serves too
    streamer = std::thread([fd, stream = impl.options.stdin_stream] {
      bool open = true;
      const StdinWrite write = [fd, &open](std::string_view bytes) {
        while (open && !bytes.empty()) {
          const ssize_t n = WriteWithoutSigpipe(fd, bytes.data(), bytes.size());
          if (n < 0) {
            open = false;
          } else {
            bytes.remove_prefix(static_cast<std::size_t>(n));
          }
        }
        return open;
      };
      stream(write);
      ::close(fd);
    });
  }
  if (impl.stdin_fd >= 0 && stdin_data.empty()) CloseFd(impl.stdin_fd);

  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (impl.options.time_limit) deadline = impl.started + *impl.options.time_limit;

  bool exited = false;
  while (!exited) {
    int timeout_ms = -1;
    if (deadline && !outcome.timed_out) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= *deadline) {
        outcome.timed_out = true;
        Kill();
      } else {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
        timeout_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
      }
    }

    pollfd fds[4];
    nfds_t count = 0;
    const auto add = [&](int fd, short events) {
      if (fd < 0) return -1;
      fds[count] = pollfd{fd, events, 0};
      return static_cast<int>(count++);
    };
    const int pid_slot = add(impl.pidfd, POLLIN);
    const int out_slot = add(out.fd, POLLIN);
    const int err_slot = add(err.fd, POLLIN);
    const int in_slot = add(impl.stdin_fd, POLLOUT);

    const int ready = ::poll(fds, count, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      Kill();  // cannot happen with valid descriptors; end the child rather than hang
      break;
    }
    const auto fired = [&](int slot) { return slot >= 0 && fds[slot].revents != 0; };
    if (fired(out_slot)) out.ReadAvailable();
    if (out.over && !outcome.stdout_over_limit) {
      outcome.stdout_over_limit = true;
      Kill();
    }
    if (fired(err_slot)) err.ReadAvailable();
    if (fired(in_slot)) {
      const ssize_t n = WriteWithoutSigpipe(impl.stdin_fd, stdin_data.data() + stdin_written,
                                            stdin_data.size() - stdin_written);
      if (n > 0) stdin_written += static_cast<std::size_t>(n);
      if ((n < 0 && errno != EAGAIN) || stdin_written == stdin_data.size()) CloseFd(impl.stdin_fd);
    }
    if (fired(pid_slot)) exited = true;
  }

  // Whatever the child wrote before it ended is in the pipes now; take it
  // without waiting for descendants that may still hold them open.
  out.ReadAvailable();
  err.ReadAvailable();
  out.Finish();
  err.Finish();
  CloseFd(impl.stdin_fd);
  if (streamer.joinable()) streamer.join();

  if (const auto status = impl.Reap()) {
    if (WIFEXITED(*status)) outcome.exit_code = WEXITSTATUS(*status);
    if (WIFSIGNALED(*status)) outcome.signal = WTERMSIG(*status);
  }
  outcome.cancelled = cancel_fired;
  return outcome;
}

Result<ProcessOutcome> RunProcess(ProcessOptions options) {
  auto child = TRY(ChildProcess::Start(std::move(options)));
  return child->Wait();
}

std::string OsErrorText(int error_number) {
  return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

std::string OsErrorText(const std::error_code& ec) { return OsErrorText(ec.value()); }

std::string ProcessOutcome::StatusText() const {
  return exit_code ? fmt::format("exit Some({})", *exit_code) : "exit None";
}

fs::path CompanionDirOf(const fs::path& exe) {
  fs::path dir = exe.parent_path();
  if (dir.filename() == "deps") dir = dir.parent_path();
  return dir;
}

Result<fs::path> CompanionDir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(OsErrorText(ec));
  return CompanionDirOf(exe);
}

Result<fs::path> CompanionExecutable(const fs::path& companion_dir, std::string_view name) {
  if (!companion_dir.empty()) return companion_dir / name;
  return TRY(CompanionDir()) / name;
}

}  // namespace rb
