/*
 * A signal travels from the handler through a pipe to the Qt event loop. The handler finds the
 * write end in a process-wide atomic; the notifier's slot drains the read end and runs the
 * callback. The constructor publishes the write end before installing the handlers, and the
 * destructor restores the defaults before withdrawing it.
 */
#include "app/termination_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include <QSocketNotifier>

#include "base/error.h"

namespace app {
namespace {

std::atomic<int> signal_write_fd{-1};

void OnTerminationSignal(int) {
  // The interrupted code may be about to look at errno, which a failed write would change.
  const int saved_errno = errno;
  const char byte = 1;
  int fd = signal_write_fd.load();
  // Non-blocking: when the pipe is full a close is already pending.
  if (fd >= 0) {
    ssize_t ignored = ::write(fd, &byte, 1);
    static_cast<void>(ignored);
  }
  errno = saved_errno;
}

void SetHandler(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // SA_RESTART lets restartable blocking calls resume after the handler instead of failing with
  // EINTR.
  action.sa_flags = SA_RESTART;
  ::sigaction(signal_number, &action, nullptr);
}

}  // namespace

TerminationSignals::TerminationSignals(std::function<void()> on_signal, QObject* parent)
    : QObject(parent), on_signal_(std::move(on_signal)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw base::Error("Could not create the signal pipe");
  }
  read_fd_ = base::UniqueFd(fds[0]);
  write_fd_ = base::UniqueFd(fds[1]);
  signal_write_fd.store(write_fd_.get());
  notifier_ = std::make_unique<QSocketNotifier>(read_fd_.get(), QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this,
          &TerminationSignals::ReadSignalBytes);
  SetHandler(SIGTERM, OnTerminationSignal);
  SetHandler(SIGINT, OnTerminationSignal);
}

TerminationSignals::~TerminationSignals() {
  SetHandler(SIGTERM, SIG_DFL);
  SetHandler(SIGINT, SIG_DFL);
  signal_write_fd.store(-1);
  notifier_.reset();
  // The pipe's ends close with their members.
}

void TerminationSignals::ReadSignalBytes() {
  // Draining the pipe merges signals that arrived close together into one callback; the loop ends
  // when the non-blocking read finds nothing left.
  char buffer[64];
  bool any = false;
  while (::read(read_fd_.get(), buffer, sizeof buffer) > 0) any = true;
  if (any && on_signal_) on_signal_();
}

}  // namespace app
