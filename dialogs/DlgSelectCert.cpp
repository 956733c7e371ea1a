/*
 * Narrows the available certificates to those a person may pick and settles on one, without a
 * window where a single candidate remains. DlgSelectCertFilter is the common step: it collects
 * records into a caller's array and compacts it, and the selection functions hold that array in a
 * CandidateList so that unchosen records are freed on the way out. The collected list decides only
 * whether to ask; the dialog receives the filter texts, not the records. DlgSelectCertCommand
 * turns command-line options into such a selection and writes the result to a file.
 */
#include "dialogs/DlgSelectCert.h"

#include "client/CertificateIds.h"
#include "client/CertificateLists.h"
#include "der/x509/CCertificate.h"
#include "dialogs/CDlgSelectCert.h"
#include "dialogs/CDlgSelectCertEx.h"
#include "foundation/helper/CommandLine.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/NumberParse.h"
#include "foundation/helper/SystemInfo.h"
#include "foundation/trace/Trace.h"

#include <cstdlib>
#include <memory>
#include <strings.h>
#include <vector>

namespace
{

constexpr size_t kDefaultRoom = 16;
constexpr size_t kCommandOptionSize = 1024;
constexpr size_t kAuthorityKeyIdSize = 130;

// A candidate array that frees what it still holds.
class CandidateList
{
public:
    // Unused slots stay null, which also marks the end of the list for DlgSelectCertFilter.
    explicit CandidateList(size_t capacity) : m_entries(capacity, nullptr) {}
    ~CandidateList()
    {
        for (CCertificate* entry : m_entries)
            CertificateFree(entry);
    }
    CCertificate** Data() { return m_entries.data(); }
    size_t Capacity() const { return m_entries.size(); }
    // Hands the entry to the caller.
    CCertificate* Take(size_t index)
    {
        // The slot is cleared so that the destructor does not free a record that now belongs to
        // the caller.
        CCertificate* entry = m_entries[index];
        m_entries[index] = nullptr;
        return entry;
    }

private:
    std::vector<CCertificate*> m_entries;
};

bool IsOffered(CCertificate* record, const char* authorityKeyId)
{
    if (record->olderDuplicate || record->cert.HasCaFlag() || record->cert.IsSelfIssued() ||
        !record->IsTimeValid())
        return false;
    if (!authorityKeyId || !*authorityKeyId)
        return true;
    char id[kAuthorityKeyIdSize];
    // The certificate's id is searched for in the filter text, not the other way round: the text
    // "AB12 CD34" admits a certificate with the id CD34. The id[0] test is needed because
    // strcasestr finds an empty string in any text, which would admit a certificate with an empty
    // id.
    return CertificateGetAuthorityKeyId(record, id, sizeof id) && id[0] && strcasestr(authorityKeyId, id);
}

const char* OrNull(const char* text)
{
    return text && *text ? text : nullptr;
}

std::string Option(const char* commandLine, const char* name)
{
    // Zeroed first, so the result is empty if the call writes nothing.
    char value[kCommandOptionSize] = {};
    HelperGetOption(commandLine, name, value, sizeof value);
    return value;
}

bool HasOption(const char* commandLine, const char* name)
{
    return HelperGetOption(commandLine, name, nullptr, 0) == 1;
}

} // namespace

size_t DlgSelectCertFilter(CCertificate** list, size_t capacity, uint8_t usage, const char* issuer,
                           const char* authorityKeyId, const char* subject, bool stores)
{
    if (!list || capacity == 0)
        return 0;
    CertificateListCollect(list, capacity, usage, OrNull(issuer), OrNull(subject), false, stores, true);
    size_t kept = 0;
    // Compacts in place: kept never passes i, so a write cannot overwrite an unread entry. With A,
    // B, C and B rejected, A returns to slot 0, B is freed and C moves from slot 2 to slot 1; the
    // count is 2.
    for (size_t i = 0; i < capacity && list[i]; ++i)
    {
        CCertificate* record = list[i];
        // Cleared before the decision, so a moved or freed record is left in no second slot and
        // CandidateList frees it once.
        list[i] = nullptr;
        if (IsOffered(record, authorityKeyId))
            list[kept++] = record;
        else
            CertificateFree(record);
    }
    return kept;
}

CCertificate* DlgSelectCertificate(UiWindow parent, const char* issuer, const char* authorityKeyId,
                                   const char* subject, uint8_t usage, bool stores, size_t capacity)
{
    {
        // The inner block frees the candidates before the dialog or the helper process starts,
        // since both collect again from the filter. A count of zero falls through as well as a
        // count above one.
        CandidateList candidates(DLG_SELECT_CERT_AUTOMATIC_ROOM);
        if (DlgSelectCertFilter(candidates.Data(), candidates.Capacity(), usage, issuer, authorityKeyId,
                                subject, stores) == 1)
            return candidates.Take(0);
    }
    if (HelperCanShowUserInterface())
        return DlgSelectCert(parent, issuer, authorityKeyId, subject, usage, stores, 0, capacity);
    return DlgSelectCertFromNewProcess(issuer, authorityKeyId, subject, usage, stores);
}

CCertificate* DlgSelectCert(UiWindow parent, const char* issuer, const char* authorityKeyId,
                            const char* subject, uint8_t usage, bool stores, uint32_t autoCancel,
                            size_t capacity)
{
    TraceWrite("DlgSelectCert ...");
    CCertificate* result = nullptr;
    try
    {
        CandidateList candidates(capacity == 0 ? kDefaultRoom : capacity + 1);
        if (DlgSelectCertFilter(candidates.Data(), candidates.Capacity(), usage, issuer, authorityKeyId,
                                subject, stores) != 0)
        {
            // No page is configured for the selection: the native dialog.
            std::unique_ptr<CDlgSelectCert> dialog;
            if (DlgGetAdvancedMode() != 0)
                dialog = std::make_unique<CDlgSelectCertEx>(autoCancel, parent);
            else
                dialog = std::make_unique<CDlgSelectCert>(autoCancel, parent);
            dialog->SetFilter(usage, subject, issuer, authorityKeyId, stores);
            // The dialog object goes away at the end of this block, so the caller gets a duplicate
            // of its choice.
            if (dialog->DoModal() == IDOK && dialog->Chosen())
                result = CertificateDuplicate(dialog->Chosen());
        }
    }
    catch (...)
    {
        TraceWrite("DlgSelectCert - Exception");
        CertificateFree(result);
        result = nullptr;
    }
    TraceWrite("DlgSelectCert ... %s", result ? "OK" : "CANCEL");
    return result;
}

CCertificate* DlgSelectCertCryptUI(UiWindow parent, const char* issuer, const char* authorityKeyId,
                                   const char* subject, uint8_t usage, size_t capacity)
{
    {
        // Room for 64 when no capacity is given; the later call gets the original 0 and applies
        // its own default of 16.
        CandidateList candidates(capacity == 0 ? DLG_SELECT_CERT_AUTOMATIC_ROOM : capacity);
        const size_t count = DlgSelectCertFilter(candidates.Data(), candidates.Capacity(), usage, issuer,
                                                 authorityKeyId, subject, false);
        if (count == 0)
            return nullptr;
        // The list keeps and frees its own record, so a duplicate is returned.
        if (count == 1)
            return CertificateDuplicate(candidates.Data()[0]);
    }
    TraceWrite("DlgSelectCert - No system certificate chooser, the own dialog chooses");
    return DlgSelectCert(parent, issuer, authorityKeyId, subject, usage, false, 0, capacity);
}

int DlgSelectCertCommand(UiWindow parent, const char* commandLine)
{
    if (!commandLine)
        return -1;
    const std::string path = Option(commandLine, "-path");
    const std::string authorityKeyId = Option(commandLine, "-authId");
    const std::string issuer = Option(commandLine, "-issuer");
    const std::string subject = Option(commandLine, "-subject");
    const std::string usageText = Option(commandLine, "-usage");
    const std::string countText = Option(commandLine, "-count");
    // Without -usage the mask is 255, which passes any key usage. The cast keeps the low eight
    // bits, so 257 would become 1.
    const uint8_t usage = usageText.empty() ? 0xFF : uint8_t(StrToInt(usageText.c_str()));
    const int32_t count = countText.empty() ? 0 : StrToInt(countText.c_str());
    const size_t capacity = count > 0 ? size_t(count) : 0;

    CCertificate* chosen = HasOption(commandLine, "-credui")
                               ? DlgSelectCertCryptUI(parent, issuer.c_str(), authorityKeyId.c_str(),
                                                      subject.c_str(), usage, capacity)
                               : DlgSelectCertificate(parent, issuer.c_str(), authorityKeyId.c_str(),
                                                      subject.c_str(), usage, false, capacity);
    int result = -1;
    const uint8_t* der = nullptr;
    uint64_t length = 0;
    // The encoding is not freed here; chosen is kept until the file has been written.
    if (chosen && chosen->GetEncoding(&der, &length) && !path.empty())
    {
        if (HasOption(commandLine, "-base64"))
        {
            char* text = Base64EncodeToString(der, size_t(length));
            if (text && HelperWriteFile(text, std::strlen(text), path.c_str()))
                result = 0;
            std::free(text);
        }
        else if (HelperWriteFile(der, size_t(length), path.c_str()))
            result = 0;
    }
    else if (!chosen && !path.empty() && HelperFileExists(path.c_str()))
        HelperRemoveFile(path.c_str());
    CertificateFree(chosen);
    return result;
}
