// CommQC: the automation class for phones that take diagnostic frames.
#pragma once

#include <memory>

#include "corvel/automation/dispatch.h"
#include "state/global_module_vars.h"

namespace talvix {

class CommQC final : public corvel::automation::Dispatch {
 public:
  // Prepares the thread's state when this is its first object and rebuilds
  // the thread's QC command table.
  CommQC();
  static corvel::automation::Object create();
  const corvel::automation::ClassInfo& classInfo() const override;

  GlobalModuleVars& state() { return context_->vars; }

 private:
  std::shared_ptr<ThreadContext> context_;
  bool spyLogging_ = false;
};

}  // namespace talvix
