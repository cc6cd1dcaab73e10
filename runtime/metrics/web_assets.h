#pragma once

#include <cstddef>

#include "metrics/metrics_namespace.h"

// The status page's files, built into the binary (runtime/metrics/web/), so
// a gateway without internet gets every one of them from smd-host itself.
namespace smd::metrics {

struct WebAsset {
  const char* path;  // "/app.js"
  const char* content_type;
  const unsigned char* data;
  std::size_t size;
};

extern const WebAsset kWebAssets[];
extern const std::size_t kWebAssetCount;

}  // namespace smd::metrics
