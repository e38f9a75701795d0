#include "classes/comm_qc.h"

#include "state/library_paths.h"
#include "tables/command_table.h"

namespace talvix {

CommQC::CommQC() : context_(threadContext()) {
  context_->vars.CommandTableQC = loadCommandTableQC(libraryFolder());
}

corvel::automation::Object CommQC::create() { return std::make_shared<CommQC>(); }

const corvel::automation::ClassInfo& CommQC::classInfo() const {
  static const corvel::automation::ClassInfo info("CommQC", {});
  return info;
}

}  // namespace talvix
