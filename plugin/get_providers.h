#pragma once

#include <memory>
#include <vector>

#include "host/Provider.h"

// The plug-in's only entry, found by the host under the plain name
// "get_providers". Host and plug-in must share one C++ standard library,
// since the result crosses the boundary as library types.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" __attribute__((visibility("default"))) std::vector<std::shared_ptr<Provider>>
get_providers();
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

using GetProvidersFunction = std::vector<std::shared_ptr<Provider>> (*)();
constexpr const char* kGetProvidersSymbol = "get_providers";
