/*
 * Runs the self-tests and the file decryption behind an installation's test commands and reports
 * through trace lines. The PKCS#11 tests share one pattern: a session object opens on a slot, a
 * search or a key generation goes through the client wrapper, and the destructor closes the
 * session on whichever way out is taken. The library test uses a client of its own, which must be
 * bound, initialised, finalised and released in that order; the slot list and the certificate
 * trace use the process-wide client. Decryption works within one buffer and puts its result in
 * place by renaming a temporary file.
 */
#include "agent/AdminTests.h"

#include "client/CWrapperPkcs11.h"
#include "client/CertificateEncryption.h"
#include "client/TokenTexts.h"
#include "foundation/config/CConfig.h"
#include "foundation/config/CSettingsReader.h"
#include "foundation/config/SettingRow.h"
#include "foundation/helper/CLibrary.h"
#include "foundation/helper/CommandLine.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "plugin/PlgApi.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

// The user PIN of the key-pair test when the command gives none: a setting
// with a placeholder default.
constexpr SettingRow kTestPin = SettingText("Test", "Pin", "1234", 64);

// A session that closes itself; a failed open leaves it closed.
class TestSession
{
public:
    // The client is held by reference and must outlive this object. Callers check Result before
    // they use Handle, which means nothing after a failed open.
    TestSession(CWrapperPkcs11& client, CK_SLOT_ID slot, CK_FLAGS flags) : m_client(client)
    {
        m_rv = client.C_OpenSession(slot, flags, nullptr, nullptr, &m_handle);
    }
    ~TestSession()
    {
        // A failed open gave no session, so there is nothing to close.
        if (m_rv == CKR_OK)
            m_client.C_CloseSession(m_handle);
    }
    // A copy would close the same handle a second time.
    TestSession(const TestSession&) = delete;
    TestSession& operator=(const TestSession&) = delete;
    CK_RV Result() const { return m_rv; }
    CK_SESSION_HANDLE Handle() const { return m_handle; }

private:
    CWrapperPkcs11& m_client;
    CK_SESSION_HANDLE m_handle = 0;
    CK_RV m_rv = CKR_FUNCTION_FAILED;
};

// Calls found for each certificate of the session's token, one object per
// C_FindObjects call; the number found.
template <typename Found> int EachCertificate(CWrapperPkcs11& client, CK_SESSION_HANDLE session, Found found)
{
    CK_OBJECT_CLASS objectClass = CKO_CERTIFICATE;
    CK_ATTRIBUTE search = {CKA_CLASS, &objectClass, sizeof objectClass};
    // A search that cannot start gives 0, the same as a token without certificates.
    if (client.C_FindObjectsInit(session, &search, 1) != CKR_OK)
        return 0;
    int count = 0;
    CK_OBJECT_HANDLE object = 0;
    CK_ULONG returned = 0;
    // PKCS#11 marks the end of a search with CKR_OK and a count of 0, so both the result and the
    // count are tested.
    while (client.C_FindObjects(session, &object, 1, &returned) == CKR_OK && returned == 1)
    {
        ++count;
        // The search is still active here. The callback may read attributes of the object, but
        // must not start another search in this session, which allows one at a time.
        found(object);
    }
    client.C_FindObjectsFinal(session);
    return count;
}

// Base 0 makes strtoul follow the prefix: "10" gives 10, "0x10" gives 16 and "010" gives 8. A
// missing or empty option sets present to false and gives 0, so a caller can tell it from a typed
// 0.
CK_SLOT_ID NumberOption(const char* options, const char* option, bool* present)
{
    char text[32] = {};
    *present = HelperGetOption(options, option, text, sizeof text) && *text;
    return *present ? std::strtoul(text, nullptr, 0) : 0;
}

// The plug-in engine's view of the slots, through its own exports.
void TestFindPlugin()
{
    void* handle = nullptr;
    if (!PlgInitialize(nullptr, nullptr, nullptr, nullptr, &handle))
    {
        TraceWrite("Test - Failed to initialize plugin");
        return;
    }
    // The returned text is ignored; the test only exercises the call.
    PlgGetProperty(handle, "Version");
    unsigned slot = 0;
    std::string index;
    for (unsigned next = 1;; ++next)
    {
        // The index handed in is empty in the first round, then "1", "2" and so on. The first null
        // or empty item ends the list.
        const char* item = PlgEnumProperty(handle, "Slot", index.c_str());
        if (!item || !*item)
            break;
        // index is empty in the first round alone, so slot keeps the number at the start of the
        // first item, or 0 when that item starts with no digits.
        if (index.empty())
            slot = unsigned(std::strtoul(item, nullptr, 10));
        char text[16];
        std::snprintf(text, sizeof text, "%u", next);
        index = text;
    }
    // With no slot found, the token step is left out and the engine is only closed again.
    if (slot != 0)
    {
        char text[16];
        std::snprintf(text, sizeof text, "%u", slot);
        // The active slot is set first, so that the token information asked for next belongs to
        // it.
        PlgSetProperty(handle, "ActiveSlot", text);
        PlgGetProperty(handle, "TokenInfo");
    }
    PlgFinalize(handle);
}

// Makes data the whole content of the file through a new owner-only file in
// its folder, renamed over the name: a link of that name is replaced, never
// followed, and a failure leaves nothing behind.
bool WriteOwnFile(const std::string& path, const uint8_t* data, size_t length)
{
    // The temporary file has to lie in the target's folder, because rename cannot cross file
    // systems. "out/a.txt" gives "out/.decrypt-XXXXXX", "a.txt" gives "./.decrypt-XXXXXX" and
    // "/a.txt" gives "/.decrypt-XXXXXX".
    const size_t slash = path.rfind('/');
    std::string temporary =
        (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/.decrypt-XXXXXX";
    // mkstemp overwrites the six X characters in the string itself, so from here on temporary
    // holds the real name for the rename or the unlink.
    const int file = mkstemp(temporary.data());
    if (file < 0)
        return false;
    bool written = true;
    for (size_t done = 0; written && done < length;)
    {
        // write may take fewer bytes than offered, so the loop goes on from done. An interrupted
        // call is repeated; any other error, or a count of 0, ends the loop as a failure.
        const ssize_t count = write(file, data + done, length - done);
        if (count < 0 && errno == EINTR)
            continue;
        written = count > 0;
        done += written ? size_t(count) : 0;
    }
    // Flushed before the rename, so that after a crash the final name does not stand for content
    // that never reached the disk.
    written = written && fsync(file) == 0;
    // close comes first in the expression, so the descriptor is released even when writing failed,
    // and its own error counts as well.
    written = close(file) == 0 && written;
    // rename swaps the name in one step: another process sees the old file or the whole new one.
    if (written && rename(temporary.c_str(), path.c_str()) == 0)
        return true;
    unlink(temporary.c_str());
    return false;
}

} // namespace

void AdminTestFind(CK_SLOT_ID slot)
{
    if (slot == 0)
    {
        TestFindPlugin();
        return;
    }
    CWrapperPkcs11& client = WrapperPkcs11();
    TestSession session(client, slot, CKF_SERIAL_SESSION);
    if (session.Result() != CKR_OK)
        return;
    EachCertificate(client, session.Handle(),
                    [&](CK_OBJECT_HANDLE object)
                    {
                        // Null pointers ask for the two lengths only; the second call below
                        // fetches the bytes.
                        CK_ATTRIBUTE attributes[] = {{CKA_VALUE, nullptr, 0}, {CKA_ID, nullptr, 0}};
                        // This return leaves the callback, not the search, so one unreadable
                        // object does not hide the rest.
                        if (client.C_GetAttributeValue(session.Handle(), object, attributes, 2) != CKR_OK)
                            return;
                        // The extra byte gives data() a real address even for an empty value. Null
                        // there would turn the second call into another length query.
                        std::vector<unsigned char> value(attributes[0].ulValueLen + 1);
                        std::vector<unsigned char> id(attributes[1].ulValueLen + 1);
                        attributes[0].pValue = value.data();
                        attributes[1].pValue = id.data();
                        if (client.C_GetAttributeValue(session.Handle(), object, attributes, 2) == CKR_OK)
                            TraceWrite("Test - Found certificate (%d bytes) with id (%d bytes)",
                                       int(attributes[0].ulValueLen), int(attributes[1].ulValueLen));
                    });
}

void AdminTestList()
{
    // Removes an earlier list, so the file shows this run alone.
    std::remove("list.txt");
    TraceOpen("list.txt");
    CWrapperPkcs11& client = WrapperPkcs11();
    CK_ULONG count = 0;
    std::vector<CK_SLOT_ID> slots;
    // CK_FALSE asks for slots without a token too, so the loop below has to expect C_GetTokenInfo
    // to fail.
    CK_RV rv = client.C_GetSlotList(CK_FALSE, nullptr, &count);
    if (rv == CKR_OK && count > 0)
    {
        slots.resize(count);
        rv = client.C_GetSlotList(CK_FALSE, slots.data(), &count);
        // The second call may report fewer slots than the first, so the list is cut to its count.
        // If it fails, for instance because slots were added in between, the list is emptied.
        slots.resize(rv == CKR_OK ? count : 0);
    }
    if (rv != CKR_OK)
        TraceWrite("Failed to get slot list");
    else if (slots.empty())
        TraceWrite("No slots available");
    for (CK_SLOT_ID slot : slots)
    {
        CK_SLOT_INFO slotInfo{};
        CK_TOKEN_INFO info{};
        // Holds the longest field printed from it, the 64-byte slot description, and a terminator.
        char text[65];
        if (client.C_GetSlotInfo(slot, &slotInfo) == CKR_OK)
        {
            HelperPkcs11PaddedText(slotInfo.slotDescription, sizeof slotInfo.slotDescription, text);
            TraceWrite("Found: %s", text);
        }
        // A slot without token information is listed by its description alone.
        if (client.C_GetTokenInfo(slot, &info) != CKR_OK)
            continue;
        HelperPkcs11PaddedText(info.label, sizeof info.label, text);
        TraceWrite("   %s", text);
        HelperPkcs11PaddedText(info.serialNumber, sizeof info.serialNumber, text);
        TraceWrite("   %s", text);
        char model[17];
        HelperPkcs11PaddedText(info.manufacturerID, sizeof info.manufacturerID, text);
        HelperPkcs11PaddedText(info.model, sizeof info.model, model);
        // The minor version is padded to two digits, so hardware version 4.1 prints as 4.01.
        TraceWrite("   %s %s %d.%.2d", text, model, int(info.hardwareVersion.major),
                   int(info.hardwareVersion.minor));
    }
    TraceOpen("");
}

int AdminTestFindCertificates(CWrapperPkcs11& client, CK_SLOT_ID slot)
{
    // No login is made, so private certificates stay out of the count unless the client is already
    // logged in to the token.
    TestSession session(client, slot, CKF_SERIAL_SESSION);
    if (session.Result() != CKR_OK)
        return 0;
    return EachCertificate(client, session.Handle(),
                           [](CK_OBJECT_HANDLE) { TraceWrite("Admin - Found certificate"); });
}

CK_RV AdminTestGenerateKeyPair(CWrapperPkcs11& client, CK_SLOT_ID slot, CK_ULONG bits, const char* pin)
{
    // Creating and destroying token objects needs a read-write session.
    TestSession session(client, slot, CKF_RW_SESSION | CKF_SERIAL_SESSION);
    if (session.Result() != CKR_OK)
    {
        TraceWrite("Admin - Failed to open session (%d)", int(session.Result()));
        return session.Result();
    }
    // A null PIN of length 0 is the PKCS#11 form for a token that takes the PIN by its own means,
    // such as a reader with a keypad.
    CK_UTF8CHAR_PTR pinBytes = pin ? reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)) : nullptr;
    CK_RV rv = client.C_Login(session.Handle(), CKU_USER, pinBytes, pin ? std::strlen(pin) : 0);
    // Each result but CKR_OK ends the test, CKR_USER_ALREADY_LOGGED_IN included.
    if (rv != CKR_OK)
    {
        TraceWrite("Admin - Failed to login session (%d)", int(rv));
        return rv;
    }
    CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE keyType = CKK_RSA;
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL no = CK_FALSE;
    CK_ULONG modulusBits = bits;
    // The public exponent 65537, most significant byte first as PKCS#11 big integers are.
    CK_BYTE exponent[] = {0x01, 0x00, 0x01};
    // The templates point at the locals above, which must live until the generation call returns.
    // CKA_TOKEN puts both keys on the token, where they would outlast the session; that is why
    // they are destroyed below.
    CK_ATTRIBUTE publicTemplate[] = {
        {CKA_CLASS, &publicClass, sizeof publicClass},
        {CKA_KEY_TYPE, &keyType, sizeof keyType},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_MODULUS_BITS, &modulusBits, sizeof modulusBits},
        {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
        {CKA_VERIFY, &yes, sizeof yes},
        {CKA_WRAP, &yes, sizeof yes},
        {CKA_ENCRYPT, &no, sizeof no},
    };
    // The usages mirror the public template: sign goes with verify, unwrap with wrap, and decrypt
    // is off like encrypt.
    CK_ATTRIBUTE privateTemplate[] = {
        {CKA_CLASS, &privateClass, sizeof privateClass},
        {CKA_KEY_TYPE, &keyType, sizeof keyType},
        {CKA_SENSITIVE, &yes, sizeof yes},
        {CKA_EXTRACTABLE, &no, sizeof no},
        {CKA_PRIVATE, &yes, sizeof yes},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_SIGN, &yes, sizeof yes},
        {CKA_UNWRAP, &yes, sizeof yes},
        {CKA_DECRYPT, &no, sizeof no},
    };
    CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE publicKey = 0;
    CK_OBJECT_HANDLE privateKey = 0;
    rv = client.C_GenerateKeyPair(
        session.Handle(), &mechanism, publicTemplate, sizeof publicTemplate / sizeof publicTemplate[0],
        privateTemplate, sizeof privateTemplate / sizeof privateTemplate[0], &publicKey, &privateKey);
    if (rv != CKR_OK)
        TraceWrite("Admin - Failed to generate key pair (%d)", int(rv));
    else
    {
        // The public key is destroyed even if this fails. rv is then overwritten, so a failure
        // here shows in the trace and not in the result.
        rv = client.C_DestroyObject(session.Handle(), privateKey);
        if (rv != CKR_OK)
            TraceWrite("Admin - Failed to destroy private key (%d)", int(rv));
        rv = client.C_DestroyObject(session.Handle(), publicKey);
        if (rv != CKR_OK)
            TraceWrite("Admin - Failed to destroy public key (%d)", int(rv));
    }
    // Login state is shared by the application's sessions on a token, so it is taken back
    // explicitly after generation, whether that worked or not.
    client.C_Logout(session.Handle());
    return rv;
}

void AdminTestPkcs11(const char* options)
{
    // A client of its own lets the test bind another library while the process-wide client keeps
    // its binding.
    auto client = std::make_unique<CWrapperPkcs11>();
    TraceWrite("Admin - Test pkcs11 ...");
    char value[261] = {};
    // Comes before the module is bound. A failed load is traced and the test goes on.
    if (HelperGetOption(options, "-winscard", value, sizeof value) && *value && !HelperLoadLibrary(value))
        TraceWrite("Admin - Failed to load %s", value);
    bool haveSlot = false;
    CK_SLOT_ID slot = NumberOption(options, "-slotid", &haveSlot);
    char pin[261] = {};
    if (!HelperGetOption(options, "-pin", pin, sizeof pin))
    {
        CConfig config;
        const bool open = config.OpenGlobal(0) == CKR_OK;
        CSettingsReader(open ? &config : nullptr).Text(kTestPin, pin, sizeof pin);
        if (open)
            config.Close(true);
    }
    // The folder changes before the library is bound, so the bind already runs in the new folder.
    if (HelperGetOption(options, "-current", value, sizeof value) && *value && chdir(value) != 0)
        TraceWrite("Admin - Failed to change folder to %s", value);
    std::string library = ProductIdentityName(PRODUCT_PKCS11_MODULE);
    if (HelperGetOption(options, "-library", value, sizeof value) && *value)
        library = value;
    if (!client->BindLibrary(library.c_str()))
        TraceWrite("Admin - Failed to load %s", library.c_str());
    else
    {
        const CK_RV rv = client->C_Initialize(nullptr);
        if (rv != CKR_OK)
            TraceWrite("Admin - Failed to initialize (%d)", int(rv));
        else
        {
            // haveSlot decides and not the number, because 0 is a valid slot ID in PKCS#11 and may
            // be given on purpose.
            if (!haveSlot)
            {
                CK_ULONG count = 0;
                std::vector<CK_SLOT_ID> slots;
                if (client->C_GetSlotList(CK_TRUE, nullptr, &count) == CKR_OK && count > 0)
                {
                    slots.resize(count);
                    if (client->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK)
                        count = 0;
                    slots.resize(count);
                }
                for (CK_SLOT_ID found : slots)
                    TraceWrite("Admin - Found slot id %d", int(found));
                // Without any token slot stays 0, and the two tests below still run with that
                // number.
                if (!slots.empty())
                    slot = slots.front();
            }
            TraceWrite(AdminTestFindCertificates(*client, slot) > 0
                           ? "Admin - Test find certificate successful"
                           : "Admin - Test find certificate failed");
            TraceWrite(AdminTestGenerateKeyPair(*client, slot, 1024, pin) == CKR_OK
                           ? "Admin - Test generate key pair successful"
                           : "Admin - Test generate key pair failed");
            // Finalize stands in the branch where C_Initialize worked and Release in the one where
            // the bind worked, so each is paired with its own step.
            client->C_Finalize(nullptr);
        }
        client->Release();
    }
    // Every branch above falls through to here, so the PIN is wiped even when the library could
    // not be loaded.
    SecureWipe(pin, sizeof pin);
    TraceWrite("Admin - Test pkcs11 ... done");
}

// "dir.d/letter.p7m" gives "dir.d/letter" and "a.tar.gz" gives "a.tar". "dir.d/letter" gives an
// empty name because the dot of a folder does not count, and so does ".p7m", where cutting would
// leave no file name.
std::string AdminDecryptOutputName(const char* input)
{
    if (!input)
        return {};
    const char* name = std::strrchr(input, '/');
    name = name ? name + 1 : input;
    const char* dot = std::strrchr(name, '.');
    if (!dot || dot == name)
        return {};
    return std::string(input, size_t(dot - input));
}

void AdminDecryptCommand(const char* commandLine)
{
    char file[261] = {};
    char pin[257] = {};
    HelperGetOption(commandLine, "-f", file, sizeof file);
    HelperGetOption(commandLine, "-p", pin, sizeof pin);
    // A missing "-f" leaves file empty, which gives an empty output name, so one refusal covers
    // both cases.
    const std::string output = AdminDecryptOutputName(file);
    if (output.empty())
    {
        TraceWrite("Admin - Decrypt refused: '%s' has no extension to take off", file);
        SecureWipe(pin, sizeof pin);
        return;
    }
    char* content = nullptr;
    const size_t length = HelperReadFile(&content, file);
    // Frees the buffer on the way out; unique_ptr does not call its deleter for a null pointer.
    std::unique_ptr<char, decltype(&std::free)> hold(content, &std::free);
    if (length > 0)
    {
        // Goes in as the room in the buffer and comes back as the number of bytes to write.
        uint64_t outputLength = length;
        uint8_t* bytes = reinterpret_cast<uint8_t*>(content);
        // Input and output are the same buffer, so the decrypted bytes replace the encrypted ones.
        const CK_RV rv = DecryptData(nullptr, nullptr, pin, 1, bytes, length, bytes, &outputLength);
        if (rv != CKR_OK)
            TraceWrite("Admin - Decrypt failed (%d)", int(rv));
        else if (!WriteOwnFile(output, bytes, size_t(outputLength)))
            TraceWrite("Admin - Failed to write %s", output.c_str());
        // Wipes the whole input length and not just outputLength, after a failure too, since a
        // broken-off decryption may have left part of the text behind.
        SecureWipe(bytes, length);
    }
    SecureWipe(pin, sizeof pin);
}
