// Where the build put what the tests run. The values live in a source file
// the build generates, not in compile definitions, so that the test sources
// compile to the same objects in every checkout (a compiler cache shares
// them between clones).
#pragma once

namespace vsktest::paths {
extern const char* const kSourceDir;
extern const char* const kBinaryDir;
extern const char* const kProviderLib;
extern const char* const kVskctl;
extern const char* const kFaultShim;
}  // namespace vsktest::paths

#define VSK_SOURCE_DIR (vsktest::paths::kSourceDir)
#define VSK_BINARY_DIR (vsktest::paths::kBinaryDir)
#define VSK_PROVIDER_LIB (vsktest::paths::kProviderLib)
#define VSKCTL_BIN (vsktest::paths::kVskctl)
#define VSK_FAULT_SHIM (vsktest::paths::kFaultShim)
