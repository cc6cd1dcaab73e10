#pragma once

// What a test that forks a child per case needs to know of the sanitizers
// it runs under. Include it once per test program: it defines ASan's
// default options.

#if defined(__SANITIZE_ADDRESS__)
// A fork copies the parent's page tables, and ASan's quarantine of freed
// memory (256 MiB by default) grows the parent by each cut it checks, so
// that forks become most of the run. A smaller quarantine still catches a
// use after free in the code under test, which runs in a fresh child.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
#endif

namespace smd_test {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

}  // namespace smd_test
