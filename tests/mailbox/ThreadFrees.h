#pragma once

#include <cstdint>

namespace quill::test {

// Counts the blocks of the heap that the thread which started counting
// frees or grows although another thread allocated them: in glibc, each
// such block takes the lock of the other thread's heap. The test program's
// own malloc, free and realloc stand in for glibc's to count, which is not
// possible beside the sanitizers' allocator.
bool ThreadFreesCountable();
void StartCountingThreadFrees();
int64_t StopCountingThreadFrees();

} // namespace quill::test
