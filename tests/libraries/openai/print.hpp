#pragma once
// How GoogleTest prints the client's values when a comparison fails.
#include <ostream>

#include "openai/chat.hpp"

namespace openai {

inline void PrintTo(const RecvResult& r, std::ostream* os) {
  switch (r.kind) {
    case RecvResult::Kind::kChunk:
      *os << "chunk{" << (r.chunk.has_choice ? "choice" : "no choice") << ", \"" << r.chunk.content
          << "\"";
      if (r.chunk.usage) {
        *os << ", usage " << r.chunk.usage->prompt_tokens << "/" << r.chunk.usage->completion_tokens
            << "/" << r.chunk.usage->total_tokens;
      }
      *os << "}";
      break;
    case RecvResult::Kind::kEnd: *os << "end"; break;
    case RecvResult::Kind::kFailure: *os << "failure \"" << r.error.Text() << "\""; break;
  }
}

}  // namespace openai
