// Fuzz target of the soft-token file reader: the input is the content of a
// token file, read as the token reads an existing file (protected or plain,
// checked whole; a newer format is refused as at load).  An accepted image
// is loaded into the object store with its secret values deciphered under a
// fixed session key, as after a login, and enciphered again, which must
// give back the accepted image.
#include "pkcs11/tokens/CTokenVSC.h"
#include "tests/fuzz/FuzzTarget.h"

#include <cstring>
#include <vector>

namespace
{

class FuzzedToken : public CTokenVSC
{
public:
    FuzzedToken()
    {
        m_ready = Initialize(100) == CKR_OK;
        // A path for the objects' path attribute; nothing is ever written.
        std::strcpy(m_path, "/nonexistent/fuzz.tkn");
    }

    void Run(const uint8_t* data, size_t size)
    {
        if (!m_ready)
            return;
        m_objects.Clear(false);
        m_pending.Free();
        m_loggedIn = 0;
        m_publicLoaded = 0;
        m_privateLoaded = 0;
        if (m_image.Assign(size ? data : nullptr, size) != CKR_OK || AcceptFileImage() != CKR_OK)
            return;
        FUZZ_CHECK(m_image.length >= kHeaderSize);
        if (m_image.data[0] > 6)
            return;
        FUZZ_CHECK(CheckImage());
        const std::vector<uint8_t> accepted(m_image.data, m_image.data + m_image.length);
        std::memset(m_sessionKey, 0x5A, sizeof m_sessionKey);
        m_loggedIn = 1;
        LoadObjects();
        // At most one store object for each object of the image.
        CK_ULONG live = 0;
        for (CK_ULONG handle = m_objects.Next(0); handle; handle = m_objects.Next(handle))
            ++live;
        FUZZ_CHECK(live <= accepted[kCountOffset]);
        if (m_decoded)
        {
            FUZZ_CHECK(EncodeImage(m_sessionKey) == CKR_OK);
            FUZZ_CHECK(std::vector<uint8_t>(m_image.data, m_image.data + m_image.length) == accepted);
        }
        m_loggedIn = 0;
    }

private:
    bool m_ready = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static FuzzedToken token;
    token.Run(data, size);
    return 0;
}
