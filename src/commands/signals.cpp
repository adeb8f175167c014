#include "commands/signals.hpp"

#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include "global/log.hpp"

namespace commands {
namespace {

constexpr int kReopenSignals[] = {SIGHUP, SIGUSR1};
// Those that would end the process by default and that no fault raises: a fault's signal
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS) must still end it.
constexpr int kIgnoredSignals[] = {SIGUSR2, SIGALRM,   SIGVTALRM, SIGPROF, SIGIO,
                                   SIGPWR,  SIGSTKFLT, SIGXCPU,   SIGXFSZ};

constexpr std::string_view kIgnoredText = "忽略信号";

bool reopens(int sig) {
  for (int r : kReopenSignals) {
    if (r == sig) return true;
  }
  return false;
}

sigset_t handledSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kReopenSignals) sigaddset(&set, sig);
  for (int sig : kIgnoredSignals) sigaddset(&set, sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&set, sig);
  return set;
}

// The signals stay blocked in every thread and are taken here one by one, so that a reopen
// runs as ordinary code rather than inside a signal handler.
void takeSignals(sigset_t set) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (reopens(sig)) {
      global::ReopenLogFile();
    } else {
      const char* name = sigabbrev_np(sig);
      global::InfoLog(kIgnoredText,
                      std::string("signal=") + (name != nullptr ? name : std::to_string(sig)));
    }
  }
}

}  // namespace

void HandleOperatorSignals() {
  // A write to a connection the peer has closed comes back as EPIPE.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);

  sigset_t set = handledSet();
  if (int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    global::ErrorLog("signals could not be blocked", std::strerror(err));
    return;
  }
  std::thread(takeSignals, set).detach();
}

}  // namespace commands
