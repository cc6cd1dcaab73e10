#pragma once

#include "app/app_namespace.h"
#include "base/errors.h"

namespace smd::app {

// Where a polling command (run, check) is: whatever fails before polling
// starts is refused input, whatever fails after it is a failed run.
enum class CommandPhase { preparing, polling };

// The exit status of a command that failed in `phase`.
inline int exit_status_of_failure(CommandPhase phase) {
  return phase == CommandPhase::preparing ? kExitRefused : kExitFailed;
}

}  // namespace smd::app
