#pragma once
// SIGTERM and SIGINT turned into a call on the window's thread. The handler itself
// only writes one byte to a pipe; a socket notifier on the thread that created this
// object reads it and calls on_signal there, where any work is safe.
#include <functional>
#include <memory>

#include <QObject>

#include "base/posix_file.h"

class QSocketNotifier;

namespace app {

class TerminationSignals : public QObject {
  Q_OBJECT

 public:
  // Installs the handlers; only one instance may exist at a time. Throws
  // base::Error when the pipe cannot be made.
  explicit TerminationSignals(std::function<void()> on_signal, QObject* parent = nullptr);
  // Restores the default dispositions.
  ~TerminationSignals() override;

 private:
  void ReadSignalBytes();

  std::function<void()> on_signal_;
  base::UniqueFd read_fd_;
  base::UniqueFd write_fd_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace app
