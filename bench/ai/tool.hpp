#pragma once
// What the two /ai load tools share: the process set up for many streams, and counts read
// from the command line and from paths.
#include <sys/resource.h>

#include <csignal>
#include <string_view>

#include "common/integer.hpp"

namespace bench {

// One descriptor per stream, as many as the hard limit allows; a write to a peer that has
// gone comes back as an error instead of ending the process.
inline void PrepareForManyStreams() {
  std::signal(SIGPIPE, SIG_IGN);
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// A count: decimal digits only, nothing around them.
inline bool ParseCount(std::string_view s, int& out) {
  return common::ParseWhole(s, out) && out >= 0;
}

}  // namespace bench
