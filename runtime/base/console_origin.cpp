/*
 * Origins nest on one thread: each saves the value it replaces and puts it back when destroyed,
 * innermost first.
 */
#include "base/console_origin.h"

namespace smd::base {
namespace {

thread_local std::optional<std::uint32_t> running;

}  // namespace

ConsoleOrigin::ConsoleOrigin(std::optional<std::uint32_t> data_id) : previous_(running) {
  running = data_id;
}

ConsoleOrigin::~ConsoleOrigin() { running = previous_; }

std::optional<std::uint32_t> ConsoleOrigin::current() { return running; }

}  // namespace smd::base
