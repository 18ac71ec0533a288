// Starts threads that are the process's first keyring callers, all at the same moment, as the program's
// threads may be (a run's token, a sign-in, a disconnect). Without a bus every call fails at once; the
// process ends when every thread is done.
#include <barrier>
#include <thread>
#include <vector>

#include "platform/keyring.h"

int main() {
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&start] {
      start.arrive_and_wait();
      try {
        kelo::platform::keyring_lookup("probe");
      } catch (const kelo::platform::KeyringError&) {
      }
    });
  }
  for (auto& thread : threads) thread.join();
  return 0;
}
