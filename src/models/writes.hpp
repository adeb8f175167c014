#pragma once
// The write lane: database writes that a request does not wait for before its first byte
// (the default-model marks, the usage rows) run here, one after another, so that the reads
// of new requests never queue behind a commit.
#include <functional>

namespace models {

void PostWrite(std::function<void()> work);
// Returns once everything posted before has run (tests, and a stopping service).
void WaitForWrites();

}  // namespace models
