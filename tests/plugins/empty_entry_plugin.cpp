// A plug-in whose entry offers nothing.
#include "plugin/get_providers.h"

std::vector<std::shared_ptr<Provider>> get_providers() { return {}; }
