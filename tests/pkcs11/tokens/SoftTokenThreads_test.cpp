// A soft token used from many threads through the loaded module: each
// thread has its own session and makes, changes, finds and destroys keys and
// certificates on the one token file while the others do the same.  The
// CKA_ID rule and the duplicate marks of certificates search the token's
// object store while objects come and go.  Nothing may fail, nothing may
// hang, and the token ends as it began, its changes announced as a slot
// event; the ThreadSanitizer tree runs these tests too (it reports locks
// taken in an order that could deadlock).
#include "pkcs11/frontend/ModuleFixture.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

constexpr int kThreads = 4;
constexpr int kRounds = 5;
constexpr CK_SLOT_ID kSlot = 100;
// Every thread's key tries this CKA_ID too; the key made first holds it.
const std::string kTakenId = "taken";

// A self-signed certificate of one subject, valid from daysBefore days ago:
// certificates of one subject and key usage are duplicates of each other.
Bytes MakeCertificate(long daysBefore)
{
    struct KeyFree
    {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };
    static std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
    Bytes der;
    X509* certificate = X509_new();
    if (!certificate || !key)
        return der;
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), daysBefore + 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -daysBefore * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 365L * 86400L);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Soft Threads"), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    X509_set_pubkey(certificate, key.get());
    if (X509_sign(certificate, key.get(), EVP_sha256()) > 0)
    {
        const int length = i2d_X509(certificate, nullptr);
        if (length > 0)
        {
            der.resize(length);
            unsigned char* out = der.data();
            i2d_X509(certificate, &out);
        }
    }
    X509_free(certificate);
    return der;
}

// Runs body(t) on count threads.  Threads that hang past half a minute
// cannot be joined: the program ends, naming the deadlock.
void RunThreads(int count, const std::function<void(int)>& body)
{
    std::mutex lock;
    std::condition_variable ended;
    int finished = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < count; ++t)
        threads.emplace_back(
            [&, t]
            {
                body(t);
                std::lock_guard<std::mutex> guard(lock);
                ++finished;
                ended.notify_all();
            });
    {
        std::unique_lock<std::mutex> hold(lock);
        if (!ended.wait_for(hold, std::chrono::seconds(30), [&] { return finished == count; }))
        {
            std::fprintf(stderr, "Deadlock: %d of %d soft-token threads ended\n", finished, count);
            std::abort();
        }
    }
    for (std::thread& thread : threads)
        thread.join();
}

class SoftTokenThreads : public SoftTokenModuleTest
{
protected:
    CK_RV CreateKey(CK_SESSION_HANDLE session, const std::string& id, bool token, CK_OBJECT_HANDLE* handle)
    {
        CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
        CK_KEY_TYPE keyType = CKK_GENERIC_SECRET;
        CK_BBOOL onToken = token ? CK_TRUE : CK_FALSE;
        CK_BBOOL no = CK_FALSE;
        uint8_t value[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        CK_ATTRIBUTE pattern[] = {
            {CKA_CLASS, &keyClass, sizeof keyClass},
            {CKA_KEY_TYPE, &keyType, sizeof keyType},
            {CKA_TOKEN, &onToken, sizeof onToken},
            {CKA_PRIVATE, &no, sizeof no},
            {CKA_ID, const_cast<char*>(id.data()), id.size()},
            {CKA_VALUE, value, sizeof value},
        };
        return m_functions->C_CreateObject(session, pattern, std::size(pattern), handle);
    }
    CK_RV CreateCertificate(CK_SESSION_HANDLE session, const Bytes& value, CK_OBJECT_HANDLE* handle)
    {
        CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE type = CKC_X_509;
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE pattern[] = {
            {CKA_CLASS, &certificateClass, sizeof certificateClass},
            {CKA_CERTIFICATE_TYPE, &type, sizeof type},
            {CKA_TOKEN, &yes, sizeof yes},
            {CKA_VALUE, const_cast<uint8_t*>(value.data()), value.size()},
        };
        return m_functions->C_CreateObject(session, pattern, std::size(pattern), handle);
    }
    CK_RV SetId(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, const std::string& id)
    {
        CK_ATTRIBUTE entry = {CKA_ID, const_cast<char*>(id.data()), id.size()};
        return m_functions->C_SetAttributeValue(session, object, &entry, 1);
    }
    // The objects of a class the session sees (at most 64).
    std::vector<CK_OBJECT_HANDLE> FindAll(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass)
    {
        CK_ATTRIBUTE pattern = {CKA_CLASS, &objectClass, sizeof objectClass};
        std::vector<CK_OBJECT_HANDLE> found(64);
        CK_ULONG count = 0;
        EXPECT_EQ(m_functions->C_FindObjectsInit(session, &pattern, 1), CKR_OK);
        EXPECT_EQ(m_functions->C_FindObjects(session, found.data(), found.size(), &count), CKR_OK);
        EXPECT_EQ(m_functions->C_FindObjectsFinal(session), CKR_OK);
        found.resize(count);
        return found;
    }
};

// Each thread, round by round: a token key and a session key of its own
// CKA_ID, a refused key and a refused change of CKA_ID to the ID another key
// holds, a change to a new ID of its own, a certificate that duplicates the
// others', a search, and everything destroyed again.
TEST_F(SoftTokenThreads, KeysAndCertificatesComeAndGoOnOneToken)
{
    Start();
    CK_UTF8CHAR pin[] = "2580";
    ASSERT_EQ(m_functions->C_Login(m_session, CKU_USER, pin, 4), CKR_OK);
    CK_OBJECT_HANDLE taken = 0;
    ASSERT_EQ(CreateKey(m_session, kTakenId, true, &taken), CKR_OK);
    std::vector<Bytes> certificates;
    for (int t = 0; t < kThreads; ++t)
    {
        certificates.push_back(MakeCertificate(t + 1));
        ASSERT_FALSE(certificates.back().empty());
    }

    std::vector<std::vector<std::string>> failures(kThreads);
    RunThreads(
        kThreads,
        [&](int t)
        {
            auto expect = [&](CK_RV rv, CK_RV wanted, const std::string& step)
            {
                char text[32];
                std::snprintf(text, sizeof text, ": 0x%lX", static_cast<unsigned long>(rv));
                if (rv != wanted)
                    failures[t].push_back(step + text);
            };
            CK_SESSION_HANDLE session = 0;
            expect(m_functions->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                              &session),
                   CKR_OK, "open");
            for (int round = 0; round < kRounds; ++round)
            {
                const std::string id = "thread " + std::to_string(t) + " round " + std::to_string(round);
                CK_OBJECT_HANDLE key = 0;
                CK_OBJECT_HANDLE sessionKey = 0;
                CK_OBJECT_HANDLE refused = 0;
                CK_OBJECT_HANDLE certificate = 0;
                expect(CreateKey(session, id, true, &key), CKR_OK, "token key " + id);
                expect(CreateKey(session, id, false, &sessionKey), CKR_OK, "session key " + id);
                expect(CreateKey(session, kTakenId, true, &refused), CKR_ATTRIBUTE_VALUE_INVALID,
                       "taken " + id);
                expect(SetId(session, key, kTakenId), CKR_ATTRIBUTE_VALUE_INVALID, "change to taken " + id);
                expect(SetId(session, key, id + " changed"), CKR_OK, "change " + id);
                expect(CreateCertificate(session, certificates[t], &certificate), CKR_OK,
                       "certificate " + id);
                if (FindAll(session, CKO_SECRET_KEY).size() < 2)
                    failures[t].push_back("keys not found " + id);
                expect(m_functions->C_DestroyObject(session, certificate), CKR_OK,
                       "destroy certificate " + id);
                expect(m_functions->C_DestroyObject(session, sessionKey), CKR_OK,
                       "destroy session key " + id);
                expect(m_functions->C_DestroyObject(session, key), CKR_OK, "destroy key " + id);
            }
            expect(m_functions->C_CloseSession(session), CKR_OK, "close");
        });

    for (int t = 0; t < kThreads; ++t)
        EXPECT_TRUE(failures[t].empty()) << "thread " << t << ": " << failures[t].front();
    EXPECT_EQ(FindAll(m_session, CKO_SECRET_KEY), std::vector<CK_OBJECT_HANDLE>{taken});
    EXPECT_TRUE(FindAll(m_session, CKO_CERTIFICATE).empty());
    // The changes of the token file were announced: one event of its slot.
    CK_SLOT_ID slot = 0;
    EXPECT_EQ(m_functions->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
    EXPECT_EQ(slot, kSlot);
    EXPECT_EQ(m_functions->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
}

// A session closed by one thread while another makes and destroys token
// objects in it, with LogoutAtLastSession on: closing the last session of a
// logged-in token logs it out, which asks the session's state under the
// module's lock, while each change of the token file is announced as a slot
// event (which takes the module's lock) by the thread working in the
// session.  Both calls end, round after round.
TEST_F(SoftTokenThreads, ASessionClosesWhileAnotherThreadChangesItsToken)
{
    const std::string program = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    Start("LogoutAtLastSession=" + program + "\n");
    ASSERT_EQ(m_functions->C_CloseSession(m_session), CKR_OK);
    CK_UTF8CHAR pin[] = "2580";
    for (int round = 0; round < 8; ++round)
    {
        CK_SESSION_HANDLE session = Open(CKF_SERIAL_SESSION | CKF_RW_SESSION);
        ASSERT_EQ(m_functions->C_Login(session, CKU_USER, pin, 4), CKR_OK) << "round " << round;
        std::atomic<int> changes{0};
        CK_RV closed = CKR_GENERAL_ERROR;
        RunThreads(2,
                   [&](int t)
                   {
                       if (t == 0)
                       {
                           // Closes once the other thread is under way.
                           while (changes.load() < 2)
                               std::this_thread::yield();
                           closed = m_functions->C_CloseSession(session);
                           return;
                       }
                       CK_OBJECT_CLASS dataClass = CKO_DATA;
                       CK_BBOOL yes = CK_TRUE;
                       CK_BBOOL no = CK_FALSE;
                       CK_ATTRIBUTE pattern[] = {
                           {CKA_CLASS, &dataClass, sizeof dataClass},
                           {CKA_TOKEN, &yes, sizeof yes},
                           {CKA_PRIVATE, &no, sizeof no},
                       };
                       for (;;)
                       {
                           CK_OBJECT_HANDLE object = 0;
                           if (m_functions->C_CreateObject(session, pattern, std::size(pattern), &object) !=
                               CKR_OK)
                               break;
                           ++changes;
                           if (m_functions->C_DestroyObject(session, object) != CKR_OK)
                               break;
                           ++changes;
                       }
                   });
        EXPECT_EQ(closed, CKR_OK) << "round " << round;
        EXPECT_GE(changes.load(), 2) << "round " << round;
    }
}

// Searches of session objects on four sessions at once, in slices of 7,
// while two more threads make and destroy session objects beside them: the
// objects that stay are found by every search, each once, and nothing else
// is found but the objects that come and go.
TEST_F(SoftTokenThreads, SessionObjectSearchesBesideObjectsComingAndGoing)
{
    Start();
    constexpr int kStaying = 64;
    constexpr int kSearchers = 4;
    constexpr int kSearches = 40;
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL no = CK_FALSE;
    auto makeData = [&](CK_SESSION_HANDLE session, const char* label, CK_OBJECT_HANDLE* handle)
    {
        CK_ATTRIBUTE pattern[] = {
            {CKA_CLASS, &dataClass, sizeof dataClass},
            {CKA_TOKEN, &no, sizeof no},
            {CKA_LABEL, const_cast<char*>(label), std::strlen(label)},
        };
        return m_functions->C_CreateObject(session, pattern, std::size(pattern), handle);
    };
    std::set<CK_OBJECT_HANDLE> staying;
    for (int i = 0; i < kStaying; ++i)
    {
        CK_OBJECT_HANDLE handle = 0;
        ASSERT_EQ(makeData(m_session, "staying", &handle), CKR_OK);
        staying.insert(handle);
    }
    std::atomic<int> searchersLeft{kSearchers};
    std::vector<std::vector<std::string>> failures(kSearchers + 2);
    RunThreads(
        kSearchers + 2,
        [&](int t)
        {
            CK_SESSION_HANDLE session = 0;
            if (m_functions->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                           &session) != CKR_OK)
            {
                failures[t].push_back("open");
                if (t < kSearchers)
                    --searchersLeft;
                return;
            }
            if (t >= kSearchers)
            {
                // Comes and goes until the searches are done.
                while (searchersLeft.load() > 0)
                {
                    CK_OBJECT_HANDLE handle = 0;
                    if (makeData(session, "coming and going", &handle) != CKR_OK ||
                        m_functions->C_DestroyObject(session, handle) != CKR_OK)
                    {
                        failures[t].push_back("make or destroy");
                        break;
                    }
                }
            }
            else
            {
                for (int round = 0; round < kSearches; ++round)
                {
                    // Every session data object, or (every other round) the
                    // staying ones by their label.
                    const bool byLabel = round % 2 == 1;
                    CK_ATTRIBUTE pattern[] = {
                        {CKA_CLASS, &dataClass, sizeof dataClass},
                        {CKA_TOKEN, &no, sizeof no},
                        {CKA_LABEL, const_cast<char*>("staying"), 7},
                    };
                    std::vector<CK_OBJECT_HANDLE> found;
                    CK_RV rv = m_functions->C_FindObjectsInit(session, pattern, byLabel ? 3 : 2);
                    CK_OBJECT_HANDLE slice[7];
                    CK_ULONG count = 0;
                    while (rv == CKR_OK &&
                           (rv = m_functions->C_FindObjects(session, slice, std::size(slice), &count)) ==
                               CKR_OK &&
                           count > 0)
                        found.insert(found.end(), slice, slice + count);
                    if (m_functions->C_FindObjectsFinal(session) != CKR_OK || rv != CKR_OK)
                        failures[t].push_back("search round " + std::to_string(round));
                    const std::set<CK_OBJECT_HANDLE> distinct(found.begin(), found.end());
                    size_t stayingFound = 0;
                    for (CK_OBJECT_HANDLE handle : distinct)
                        stayingFound += staying.count(handle);
                    if (distinct.size() != found.size())
                        failures[t].push_back("a handle twice in round " + std::to_string(round));
                    if (stayingFound != staying.size())
                        failures[t].push_back("staying objects missed in round " + std::to_string(round));
                    if (byLabel && distinct.size() != staying.size())
                        failures[t].push_back("other objects by label in round " + std::to_string(round));
                    if (distinct.size() > staying.size() + 2)
                        failures[t].push_back("more than two others in round " + std::to_string(round));
                }
                --searchersLeft;
            }
            m_functions->C_CloseSession(session);
        });
    for (size_t t = 0; t < failures.size(); ++t)
        EXPECT_TRUE(failures[t].empty()) << "thread " << t << ": " << failures[t].front();
}

} // namespace
