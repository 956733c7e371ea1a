// The makers' flavours of the IAS ECC family: the class each ATR row or
// configured card type builds, the Oberthur update counter file FD02 and
// the growing files of the Oberthur cards of version 2.0.
#include "foundation/trace/Trace.h"
#include "pkcs11/cards/CardFactory.h"
#include "pkcs11/cards/iasecc/CCardECC.h"

#include <cstring>
#include <new>

namespace
{

// The counter file: 10 bytes, the counter the 6 bytes at offset 4.
constexpr uint64_t kEccCounterFileSize = 10;
constexpr uint64_t kEccCounterOffset = 4;
constexpr uint64_t kEccCounterSize = 6;
constexpr uint64_t kEccLargestFile = 0x7FFF;

// A leaf of the family, whole before the factory hands it on.
template <typename Leaf>
std::unique_ptr<CCard> EccBuild(CReader* reader, const uint8_t* atr, uint64_t atrLength)
{
    // When memory runs out the factory yields an empty pointer instead of throwing.
    return std::unique_ptr<CCard>(new (std::nothrow) Leaf(reader, atr, atrLength));
}

} // namespace

CCardECC_Gemalto::CCardECC_Gemalto(CReader* cardReader, const uint8_t* atrBytes, uint64_t atrLength)
    : CCardECC(cardReader, atrBytes, atrLength)
{
    gemaltoFlavour = 1;
}

CCardECC_Oberthur::CCardECC_Oberthur(CReader* cardReader, const uint8_t* atrBytes, uint64_t atrLength)
    : CCardECC(cardReader, atrBytes, atrLength)
{
    oberthurFlavour = 1;
}

CCardECC2_Oberthur::CCardECC2_Oberthur(CReader* cardReader, const uint8_t* atrBytes, uint64_t atrLength)
    : CCardECC_Oberthur(cardReader, atrBytes, atrLength)
{
    // Version 2.0 whatever the row says.
    versionMajor = 2;
    // Set after the base constructors have run, so these values override whatever they stored.
    versionMinor = 0;
}

// Selects the counter file and turns the path into a description of the counter itself: reference
// becomes the start offset and size the number of bytes, here bytes 4 to 9 of the 10.
bool CCardECC_Oberthur::GetUpdateCounterFile(CardPath* file)
{
    if (file == nullptr)
        return false;
    static const uint8_t kCounterFile[] = {0xFD, 0x02};
    file->SetPath(kCounterFile, sizeof kCounterFile);
    // The size comes from the selection just made; a file of another length is not taken for the
    // counter file.
    if (SelectFile(file, nullptr, nullptr) != CKR_OK || fileSize != kEccCounterFileSize)
    {
        TraceWrite("CardECC - Oberthur minidriver update counter not available");
        return false;
    }
    file->reference = kEccCounterOffset;
    file->size = kEccCounterSize;
    return true;
}

// The command carries only the new size, high byte first (0x1234 goes as 12 34), so the file must
// already be the selected one. Zero is accepted and changes nothing.
CK_RV CCardECC2_Oberthur::ResizeFile(uint64_t size)
{
    if (size == 0)
        return CKR_OK;
    if (size > kEccLargestFile)
    {
        TraceWrite("CardECC - Size 0x%.4X too big (max 0x7FFF)", static_cast<unsigned>(size));
        return CKR_DEVICE_MEMORY;
    }
    const uint8_t data[2] = {static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
    const CK_RV rv = Command(0x00, 0x01, 0x00, 0x00, data, sizeof data, nullptr, nullptr, nullptr);
    if (rv != CKR_OK)
    {
        TraceWrite("CardECC - Failed to resize file");
        return rv;
    }
    // Updated only after the card agreed, so that the growth test in UpdateBinary keeps matching
    // the card.
    fileSize = size;
    return CKR_OK;
}

CK_RV CCardECC2_Oberthur::UpdateBinary(uint64_t offset, const uint8_t* data, uint64_t length)
{
    // In a file of 100 bytes, 50 bytes at offset 80 grow it to 130 first, while the same write at
    // offset 40 changes no size. The second test is false when the sum wraps around; such a
    // request goes to the base class without a resize.
    if (offset + length > fileSize && offset + length >= offset)
    {
        const CK_RV rv = ResizeFile(offset + length);
        if (rv != CKR_OK)
            return rv;
    }
    return CCardECC::UpdateBinary(offset, data, length);
}

// Looks the ATR up in the family table and returns an empty pointer when it is not there. The
// maker is tested before the version, so a Gemalto row never reaches the Oberthur classes. Each
// row needs a manufacturer, since it is compared as a string.
std::unique_ptr<CCard> CreateCardECC(CReader* reader, const uint8_t* atr, uint64_t atrLength)
{
    int index = -1;
    if (atr == nullptr || !CardAtrTableFind(kIasEcc, atr, atrLength, &index))
        return nullptr;
    const CardAtrEntry& row = kIasEcc[index];
    if (std::strcmp(row.manufacturer, "Gemalto") == 0)
        return EccBuild<CCardECC_Gemalto>(reader, atr, atrLength);
    if (row.versionMajor >= 2)
        return EccBuild<CCardECC2_Oberthur>(reader, atr, atrLength);
    return EccBuild<CCardECC_Oberthur>(reader, atr, atrLength);
}

// The configured variants skip the table: the class is fixed by the function called, and the ATR
// is just passed to the constructor.
std::unique_ptr<CCard> CreateCardECCConfigured(CReader* reader, const uint8_t* atr, uint64_t atrLength)
{
    return EccBuild<CCardECC>(reader, atr, atrLength);
}

std::unique_ptr<CCard> CreateCardECCGemaltoConfigured(CReader* reader, const uint8_t* atr, uint64_t atrLength)
{
    return EccBuild<CCardECC_Gemalto>(reader, atr, atrLength);
}

std::unique_ptr<CCard> CreateCardECCOberthurConfigured(CReader* reader, const uint8_t* atr,
                                                       uint64_t atrLength)
{
    return EccBuild<CCardECC_Oberthur>(reader, atr, atrLength);
}

std::unique_ptr<CCard> CreateCardECC2OberthurConfigured(CReader* reader, const uint8_t* atr,
                                                        uint64_t atrLength)
{
    return EccBuild<CCardECC2_Oberthur>(reader, atr, atrLength);
}
