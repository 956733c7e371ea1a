/*
 * Checks the table of helper settings and how a local value, a global value and the built-in
 * default of the OpenSSL library setting override one another.
 */
#include "foundation/helper/HelperSettingRows.h"

#include "foundation/config/CConfig.h"
#include "foundation/config/ConfigTestFiles.h"
#include "support/SettingTableCheck.h"

#include <gtest/gtest.h>

namespace
{

TEST(HelperSettingRows, TableIsSoundAndAnEmptyLibraryKeepsTheDefault)
{
    CheckSettingTable(helper_settings::kTable);
    ConfigFiles files;
    files.Global("[Pkcs11]\nOpenSSL=/opt/ssl/libcrypto.so.1.1\n");
    // No local entry lets the global value through. A local entry that is present but empty hides
    // it and gives the default.
    const struct
    {
        const char* local;
        const char* expected;
    } cases[] = {
        {"", "/opt/ssl/libcrypto.so.1.1"},
        {"[Pkcs11]\nOpenSSL=\n", "libcrypto.so.3"},
        {"[Pkcs11]\nOpenSSL=libcrypto.so.3.1\n", "libcrypto.so.3.1"},
    };
    for (const auto& c : cases)
    {
        files.Local(c.local);
        CConfig config;
        ASSERT_EQ(config.OpenLocalGlobal(0), CKR_OK);
        EXPECT_EQ(CSettingsReader(&config).Text(helper_settings::kOpenSslLibrary), c.expected) << c.local;
    }
}

} // namespace
