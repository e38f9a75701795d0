/*
 * Tests that threadRecord gives each thread a single record: the same address on every call within
 * a thread, a fresh record on another thread, and destruction when that thread ends. Counted
 * tallies its constructions and destructions in the two global counters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "corvel/threads/thread_record.h"

namespace {

std::atomic<int> built{0};
std::atomic<int> destroyed{0};

struct Counted {
  int uses = 0;
  Counted() { ++built; }
  ~Counted() { ++destroyed; }
};

TEST(ThreadRecord, OneRecordPerThreadBuiltOnceAndDestroyedWithItsThread) {
  using corvel::threads::threadRecord;
  Counted& mine = threadRecord<Counted>();
  ++mine.uses;
  ++threadRecord<Counted>().uses;
  EXPECT_EQ(&mine, &threadRecord<Counted>());
  EXPECT_EQ(mine.uses, 2);
  const int builtHere = built.load();

  Counted* theirs = nullptr;
  int theirUses = -1;
  std::thread other([&] {
    theirs = &threadRecord<Counted>();
    ++threadRecord<Counted>().uses;
    theirUses = threadRecord<Counted>().uses;
  });
  other.join();
  EXPECT_NE(theirs, &mine);
  EXPECT_EQ(theirUses, 1);  // the other thread started from a fresh record
  // The other thread called threadRecord three times but built only one record.
  EXPECT_EQ(built.load(), builtHere + 1);
  // Only the joined thread's record has been destroyed; this thread's record is still alive.
  EXPECT_EQ(destroyed.load(), 1);  // with its thread
  EXPECT_EQ(mine.uses, 2);         // and this thread's record untouched
}

}  // namespace
