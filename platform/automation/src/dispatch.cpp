/*
 * Finds members by name without regard to case and calls them after an argument-count check.
 * ClassInfo keeps members in the given order and indexes their upper-cased names. invoke passes
 * the arguments span to the member's call.
 */
#include "corvel/automation/dispatch.h"

#include "corvel/text/ascii.h"

namespace corvel::automation {

using corvel::text::upper;

ClassInfo::ClassInfo(std::string className, std::vector<Member> members)
    : name_(std::move(className)), members_(std::move(members)) {
  for (std::size_t i = 0; i < members_.size(); ++i) {
    // Among duplicate names, emplace keeps the first.
    index_.emplace(upper(members_[i].name), i);
  }
}

const Member* ClassInfo::find(std::string_view memberName) const {
  auto it = index_.find(upper(memberName));
  return it == index_.end() ? nullptr : &members_[it->second];
}

Variant invoke(Dispatch& object, std::string_view member, std::span<Variant> args) {
  const Member* m = object.classInfo().find(member);
  if (m == nullptr) raise(err::NoSuchMember);
  auto count = static_cast<int>(args.size());
  if (count < m->minArgs || count > m->maxArgs) raise(err::WrongArgCount);
  return m->call(object, args);
}

}  // namespace corvel::automation
