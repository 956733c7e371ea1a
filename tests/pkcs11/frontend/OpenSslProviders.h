// The test environment that loads libcrypto's legacy provider (DES, RC2 and
// RC4 live there) beside the default one, and unloads both again at the
// end, so that nothing of libcrypto is left behind.
#pragma once

#include <gtest/gtest.h>
#include <openssl/provider.h>

class OpenSslProviders : public ::testing::Environment
{
public:
    void SetUp() override
    {
        m_legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        m_default = OSSL_PROVIDER_load(nullptr, "default");
    }
    void TearDown() override
    {
        if (m_legacy)
            OSSL_PROVIDER_unload(m_legacy);
        if (m_default)
            OSSL_PROVIDER_unload(m_default);
    }

private:
    OSSL_PROVIDER* m_legacy = nullptr;
    OSSL_PROVIDER* m_default = nullptr;
};
