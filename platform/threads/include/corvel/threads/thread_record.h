// One record of type `Record` per thread, for the paths a library runs on
// every command.
//
// A thread_local of a shared library is found through a call into the
// dynamic loader on every use (the general-dynamic model), and a record
// with a constructor costs two of them: its guard and its address. Here
// the record is an ordinary thread_local, reached that way once, on the
// thread's first use; its address is then kept in a pointer of the
// initial-exec model, which is read straight from the thread's own block.
// The loader keeps room in that block for a few such words even for
// libraries loaded after the program started, and each record type takes
// only one pointer of it.
//
// Threading: each thread sees only its own record. Ownership: the record
// lives until its thread ends and is destroyed with the thread's other
// thread_locals; the pointer is cleared then.
#pragma once

namespace corvel::threads {

namespace detail {

template <typename Record>
struct RecordSlot {
  [[gnu::tls_model("initial-exec")]] static inline thread_local Record* fast = nullptr;
};

template <typename Record>
[[gnu::noinline]] Record& firstUse() {
  struct Owner {
    Record record{};
    ~Owner() { RecordSlot<Record>::fast = nullptr; }
  };
  thread_local Owner owner;
  RecordSlot<Record>::fast = &owner.record;
  return owner.record;
}

}  // namespace detail

// The calling thread's record, created on its first use.
template <typename Record>
Record& threadRecord() {
  if (Record* record = detail::RecordSlot<Record>::fast) [[likely]] {
    return *record;
  }
  return detail::firstUse<Record>();
}

}  // namespace corvel::threads
