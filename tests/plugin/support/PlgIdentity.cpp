// The code under test is the main library's: the test program takes its
// identity (the product prefix "uvn", which names the module file and the
// configuration variables) before any test asks for it, and not from a
// static initialiser, which could run before the helpers' own objects are
// constructed.
#include "foundation/helper/ProductIdentity.h"

#include <gtest/gtest.h>

namespace
{

class MainLibraryIdentity : public ::testing::Environment
{
public:
    void SetUp() override { ProductIdentityInitFrom(UVN_BIN_DIR "/uvn.so"); }
};

[[maybe_unused]] ::testing::Environment* const g_identity =
    ::testing::AddGlobalTestEnvironment(new MainLibraryIdentity);

} // namespace
