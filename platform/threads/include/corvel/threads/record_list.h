// Every live record of a type that each thread keeps one of, for the rare
// side that must look at all threads' records (a stop, a release).
//
// Threading: any thread. A record adds itself when it is made and removes
// itself before it goes; forEach runs under the list's lock, so a record
// it visits stays alive meanwhile. The list itself is never destroyed,
// since threads may end after the program's static objects are gone.
#pragma once

#include <algorithm>
#include <mutex>
#include <vector>

namespace corvel::threads {

template <typename Record>
class RecordList {
 public:
  static void add(Record* record) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.records.push_back(record);
  }
  static void remove(Record* record) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    std::erase(s.records, record);
  }
  // `fn(Record&)` for every record, under the lock: fn must not add or
  // remove records.
  template <typename Fn>
  static void forEach(Fn&& fn) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    for (Record* record : s.records) fn(*record);
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<Record*> records;
  };
  static State& state() {
    static auto* s = new State;
    return *s;
  }
};

}  // namespace corvel::threads
