#pragma once

#include <cstdint>
#include <optional>

// Which device's operation is running on this thread, so that the console
// text it prints can be told apart from other devices' and from what the
// libraries print meanwhile (libmodbus's frame trace). Set by whoever calls
// into a device, for the length of the call.
namespace smd::base {

class ConsoleOrigin {
 public:
  // `data_id` nullopt: no device's text (the link's own work in a round).
  explicit ConsoleOrigin(std::optional<std::uint32_t> data_id);
  ~ConsoleOrigin();
  ConsoleOrigin(const ConsoleOrigin&) = delete;
  ConsoleOrigin& operator=(const ConsoleOrigin&) = delete;

  // The innermost origin alive on this thread.
  static std::optional<std::uint32_t> current();

 private:
  std::optional<std::uint32_t> previous_;
};

}  // namespace smd::base
