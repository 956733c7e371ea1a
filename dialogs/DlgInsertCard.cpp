/*
 * Prompts for a smart card with a modal dialog, once the PKCS#11 module is known to have a reader.
 * The command entry tries its text as a cached certificate, then as a slot, then as a key
 * identifier, and what it finds decides what the dialog waits for. One slot pointer runs through
 * the whole path: its value goes into the dialog, and the dialog's slot is written back on IDOK.
 */
#include "dialogs/DlgInsertCard.h"

#include "client/CWrapperPkcs11.h"
#include "client/CardCacheFiles.h"
#include "client/CertificateLists.h"
#include "client/SlotHelpers.h"
#include "der/x509/CCertificate.h"
#include "dialogs/CDlgInsertCard.h"
#include "dialogs/CDlgInsertCardEx.h"
#include "dialogs/DlgCredUi.h"
#include "foundation/config/CConfig.h"
#include "foundation/helper/NumberParse.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/trace/Trace.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <strings.h>

namespace
{

// Four characters once the escapes are resolved, the 4 that DlgInsertCardParseSlot compares and
// skips.
constexpr char kContainerStart[] = "\\\\.\\";

intptr_t RunNative(UiWindow parent, const uint8_t* der, uint64_t length, CK_SLOT_ID* slot)
{
    std::unique_ptr<CDlgInsertCard> dialog;
    if (DlgGetAdvancedMode() != 0 && length != 0)
        dialog = std::make_unique<CDlgInsertCardEx>(*slot, der, length, parent);
    else
        dialog = std::make_unique<CDlgInsertCard>(*slot, der, length, parent);
    const intptr_t result = dialog->DoModal();
    // After a cancel the slot keeps the value it had when the dialog was built.
    if (result == IDOK)
        dialog->GetSlot(slot);
    return result;
}

// The slot whose description (trailing blanks cut) is the reader name, in
// any letter case.
bool FindReaderSlot(const std::string& reader, CK_SLOT_ID* slot)
{
    CK_SLOT_ID* slots = nullptr;
    const CK_ULONG count = HelperPkcs11GetSlotList(false, &slots);
    // Owns the list from here on, so that the early return on a match frees it too.
    std::unique_ptr<CK_SLOT_ID[]> owned(slots);
    for (CK_ULONG i = 0; i < count; ++i)
    {
        CK_SLOT_INFO info{};
        if (WrapperPkcs11().C_GetSlotInfo(slots[i], &info) != CKR_OK)
            continue;
        std::string description(reinterpret_cast<const char*>(info.slotDescription),
                                sizeof info.slotDescription);
        // "Reader A" padded with blanks ends at index 7, so the cut starts at 8. For a description
        // of blanks alone the search gives npos, npos + 1 wraps to 0 and the text becomes empty.
        description.erase(description.find_last_not_of(' ') + 1);
        if (strcasecmp(description.c_str(), reader.c_str()) == 0)
        {
            *slot = slots[i];
            return true;
        }
    }
    return false;
}

CCertificate* CachedCertificateOf(const char* text)
{
    uint8_t* der = nullptr;
    uint64_t length = 0;
    const std::string provider = DlgProviderName();
    if (!HelperGetCacheInfoByContainer(provider.c_str(), text, &der, &length))
        HelperGetCacheInfoByReader(text, &der, &length);
    CCertificate* certificate = der ? CertificateCreate(der, length) : nullptr;
    std::free(der);
    return certificate;
}

} // namespace

int DlgInsertCard(UiWindow parent, const uint8_t* der, uint64_t length, CK_SLOT_ID* slot)
{
    TraceWrite("DlgInsertCard ...");
    CK_SLOT_ID local = 0;
    // Lets the code below write through slot without testing it each time.
    if (!slot)
        slot = &local;
    int result = IDCANCEL;
    try
    {
        // Without a reader there is nothing to insert a card into.
        if (!HelperPkcs11FindSlotByFlags(false, true, slot))
        {
            *slot = kDlgAnySlot;
            TraceWrite("DlgInsertCard - No reader");
        }
        else
        {
            // A wanted certificate may be in another slot than the one the reader check left here,
            // so the dialog starts from 0.
            if (der && length)
                *slot = 0;
            // No page is configured for this prompt: the native dialog.
            result = int(RunNative(parent, der, length, slot));
        }
    }
    catch (...)
    {
        TraceWrite("DlgInsertCard - Exception");
        result = IDCANCEL;
    }
    TraceWrite("DlgInsertCard ... %s", result == IDOK ? "OK" : "CANCEL");
    return result;
}

bool DlgInsertCardParseSlot(const char* text, CK_SLOT_ID* slot)
{
    if (!text || !slot)
        return false;
    const size_t length = std::strlen(text);
    if (length > 5 && strncasecmp(text, kContainerStart, 4) == 0)
    {
        // "\\.\Reader\" has 11 characters: 4 are skipped in front and the closing one is left out,
        // which gives the 6 of "Reader".
        const std::string reader(text + 4, length - 5);
        return reader.size() <= DLG_INSERT_CARD_READER_NAME_MAX && FindReaderSlot(reader, slot);
    }
    if (length >= 4)
        return false;
    const int32_t number = StrToInt(text);
    if (number == 0)
        return false;
    *slot = CK_SLOT_ID(number);
    return true;
}

int DlgInsertCardCommand(const char* text)
{
    if (!text)
        return IDCANCEL;
    // A card seen before: the certificate its card cache file keeps for the
    // container, else for the reader, that the text names.
    CK_SLOT_ID slot = 0;
    CCertificate* certificate = CachedCertificateOf(text);
    if (certificate)
        TraceWrite("Dlg - Cached certificate of '%s'", text);
    else if (!DlgInsertCardParseSlot(text, &slot))
    {
        // Zero stands for "no slot" in the test below, so the search starts from it.
        slot = 0;
        CertificateFindByKeyId(text, nullptr, 0, &certificate, &slot);
    }
    const uint8_t* der = nullptr;
    uint64_t length = 0;
    int result = IDCANCEL;
    // A certificate goes before a slot; DlgInsertCard then sets the slot itself.
    if (certificate && certificate->GetEncoding(&der, &length))
        result = DlgInsertCard(0, der, length, &slot);
    else if (slot != 0)
        result = DlgInsertCard(0, nullptr, 0, &slot);
    // Released only after the dialog, which works on the encoding obtained from this certificate.
    CertificateFree(certificate);
    return result;
}
