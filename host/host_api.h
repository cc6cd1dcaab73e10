#pragma once

// Classes and functions the device host implements. They keep default
// visibility so that a plug-in built with hidden visibility still resolves
// them from the host process at load time.
#define SMD_HOST_API __attribute__((visibility("default")))
