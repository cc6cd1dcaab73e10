/*
 * Builds a new list on each call, holding one newly created QV520Provider as its only entry.
 */
#include "plugin/get_providers.h"

#include "qv520/QV520Provider.h"

std::vector<std::shared_ptr<Provider>> get_providers() {
  std::vector<std::shared_ptr<Provider>> providers;
  std::shared_ptr<Provider> provider = std::make_shared<QV520Provider>();
  providers.push_back(std::move(provider));
  return providers;
}
