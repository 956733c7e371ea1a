// Slot queries while a card operation runs on another slot, through the
// built module over the fake PC/SC library: two readers, each with a
// simulated CardOS card holding the PKCS#15 image of the card tests.  The
// card of the first reader can be held in the middle of a command (its
// answer waits behind a gate), which is a card operation that takes as
// long as the test wants: the slot's token, the Supervisor and the handler
// are locked all that time.  Queries about the other slots, and a slot
// list whose readers did not change, must not wait for it; a query about
// the busy slot waits for its token without holding up the others, and a
// reader that comes meanwhile is listed once the card is done.  Nothing may
// hang; the ThreadSanitizer tree runs this test too.
#include "cardsim/Card.h"
#include "cardsim/CardImage.h"
#include "cardsim/cardos/CardOsCard.h"
#include "pkcs11/frontend/ModuleFixture.h"
#include "pkcs11/readers/FakePcscLibrary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;

const char kBusyReader[] = "Gate Reader 0";
const char kOtherReader[] = "Gate Reader 1";
const char kLateReader[] = "Gate Reader 2";
constexpr CK_SLOT_ID kBusySlot = 1;
constexpr CK_SLOT_ID kOtherSlot = 4;
// Long enough for a call that does not wait; a call that waits for the card
// waits until the gate opens.
constexpr auto kPrompt = 10s;

// The cards by reader name, and the gate in front of the busy reader's card.
class GatedCards
{
public:
    void Add(const std::string& reader, cardsim::Card* card) { m_cards[reader] = card; }

    // While closed, a command to the busy reader waits; Held tells that one
    // does.
    void Close()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_closed = true;
    }
    void Open()
    {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_closed = false;
        }
        m_changed.notify_all();
    }
    bool Held()
    {
        std::unique_lock<std::mutex> hold(m_lock);
        return m_changed.wait_for(hold, kPrompt, [&] { return m_waiting > 0; });
    }

    static LONG Transmit(void* user, const char* reader, const uint8_t* command, size_t length,
                         uint8_t* response, size_t* responseLength)
    {
        auto* self = static_cast<GatedCards*>(user);
        const auto found = self->m_cards.find(reader);
        if (found == self->m_cards.end())
            return SCARD_E_NO_SMARTCARD;
        if (found->first == kBusyReader)
        {
            std::unique_lock<std::mutex> hold(self->m_lock);
            ++self->m_waiting;
            self->m_changed.notify_all();
            self->m_changed.wait(hold, [&] { return !self->m_closed; });
            --self->m_waiting;
        }
        const cardsim::Bytes answer = found->second->Transmit(cardsim::Bytes(command, command + length));
        if (answer.size() > *responseLength)
            return SCARD_E_INSUFFICIENT_BUFFER;
        std::memcpy(response, answer.data(), answer.size());
        *responseLength = answer.size();
        return SCARD_S_SUCCESS;
    }

private:
    std::map<std::string, cardsim::Card*> m_cards;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_closed = false;
    int m_waiting = 0;
};

// Opens the gate when it goes, so that a call still waiting for the card
// ends before the test's futures are waited for.
struct OpenAtEnd
{
    GatedCards& cards;
    ~OpenAtEnd() { cards.Open(); }
};

class ModuleSlotQueryThreads : public ModuleTest
{
protected:
    void SetUp() override
    {
        ModuleTest::SetUp();
        ASSERT_TRUE(m_fake.Loaded());
        for (const char* name : {kBusyReader, kOtherReader, kLateReader})
        {
            auto card = std::make_unique<cardsim::Card>(cardsim::CardOsCard(5));
            std::string error;
            ASSERT_TRUE(
                cardsim::LoadCardImage(*card, cardsim::TestDataPath("cardos-pkcs15/image.txt"), &error))
                << error;
            card->PowerOn();
            m_cards.Add(name, card.get());
            m_owned.push_back(std::move(card));
        }
        m_fake.setTransmit(&GatedCards::Transmit, &m_cards);
        for (const char* name : {kBusyReader, kOtherReader})
            Plug(name);
        // Reader detection and the polling thread as shipped.
        std::ofstream(m_config.Path("global.cfg"), std::ios::binary | std::ios::trunc)
            << "[SmartCardReader]\nDetect=60\nPoll=100\n[SmartCardReader PCSC]\nLibrary=" << m_fake.Path()
            << "\n";
    }
    void TearDown() override
    {
        m_cards.Open();
        ModuleTest::TearDown();
        m_fake.setTransmit(nullptr, nullptr);
    }
    void Plug(const char* name)
    {
        m_fake.addReader(name);
        const cardsim::Bytes atr = m_owned[m_plugged++]->Atr();
        m_fake.insertCard(name, atr.data(), atr.size());
    }
    CK_ULONG SlotCount()
    {
        CK_ULONG count = 0;
        EXPECT_EQ(m_functions->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
        return count;
    }
    // A logged-in session on the busy card and its signing key.
    void OpenBusyCard()
    {
        ASSERT_EQ(m_functions->C_OpenSession(kBusySlot, CKF_SERIAL_SESSION, nullptr, nullptr, &m_session),
                  CKR_OK);
        CK_UTF8CHAR pin[] = {'1', '2', '3', '4', '5', '6'};
        ASSERT_EQ(m_functions->C_Login(m_session, CKU_USER, pin, sizeof pin), CKR_OK);
        CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
        CK_BYTE id = 0x45;
        CK_ATTRIBUTE pattern[] = {{CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_ID, &id, 1}};
        CK_ULONG found = 0;
        ASSERT_EQ(m_functions->C_FindObjectsInit(m_session, pattern, 2), CKR_OK);
        ASSERT_EQ(m_functions->C_FindObjects(m_session, &m_key, 1, &found), CKR_OK);
        ASSERT_EQ(m_functions->C_FindObjectsFinal(m_session), CKR_OK);
        ASSERT_EQ(found, 1u);
    }
    // A signature on the busy card, run by a thread of its own.
    std::future<CK_RV> SignOnTheBusyCard()
    {
        return std::async(std::launch::async,
                          [this]
                          {
                              CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
                              CK_RV rv = m_functions->C_SignInit(m_session, &mechanism, m_key);
                              if (rv != CKR_OK)
                                  return rv;
                              const cardsim::Bytes input =
                                  cardsim::Concat(cardsim::FromHex("3031300D060960864801650304020105000420"),
                                                  cardsim::Bytes(32, 0x42));
                              CK_BYTE signature[512];
                              CK_ULONG length = sizeof signature;
                              return m_functions->C_Sign(m_session, const_cast<CK_BYTE*>(input.data()),
                                                         input.size(), signature, &length);
                          });
    }
    // A slot list that has settled: no reader or card event is still on
    // its way (the polling thread has looked at least once).
    void LetTheSlotsSettle()
    {
        std::this_thread::sleep_for(300ms);
        SlotCount();
        SlotCount();
    }

    FakePcscLibrary m_fake;
    GatedCards m_cards;
    std::vector<std::unique_ptr<cardsim::Card>> m_owned;
    size_t m_plugged = 0;
    CK_SESSION_HANDLE m_session = 0;
    CK_OBJECT_HANDLE m_key = 0;
};

TEST_F(ModuleSlotQueryThreads, OtherSlotsAnswerWhileACardOperationRuns)
{
    ASSERT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);
    OpenBusyCard();
    LetTheSlotsSettle();
    const CK_ULONG count = SlotCount();
    std::future<CK_RV> signature, busyInfo, lists, otherInfo;
    CK_SLOT_INFO busy{};
    OpenAtEnd openAtEnd{m_cards};
    m_cards.Close();
    signature = SignOnTheBusyCard();
    ASSERT_TRUE(m_cards.Held());
    // A query about the busy slot waits for its token.
    busyInfo = std::async(std::launch::async, [&] { return m_functions->C_GetSlotInfo(kBusySlot, &busy); });
    std::this_thread::sleep_for(100ms);
    lists = std::async(std::launch::async,
                       [&]
                       {
                           std::vector<CK_SLOT_ID> slots(SlotCount());
                           CK_ULONG n = slots.size();
                           const CK_RV rv = m_functions->C_GetSlotList(CK_FALSE, slots.data(), &n);
                           return rv == CKR_OK && n != count ? CKR_GENERAL_ERROR : rv;
                       });
    otherInfo =
        std::async(std::launch::async,
                   [&]
                   {
                       CK_SLOT_INFO info{};
                       const CK_RV rv = m_functions->C_GetSlotInfo(kOtherSlot, &info);
                       return rv == CKR_OK && !(info.flags & CKF_TOKEN_PRESENT) ? CKR_GENERAL_ERROR : rv;
                   });
    EXPECT_EQ(lists.wait_for(kPrompt), std::future_status::ready) << "the slot list waited for the card";
    EXPECT_EQ(otherInfo.wait_for(kPrompt), std::future_status::ready) << "another slot waited for the card";
    EXPECT_NE(busyInfo.wait_for(0s), std::future_status::ready);
    EXPECT_NE(signature.wait_for(0s), std::future_status::ready);
    m_cards.Open();
    EXPECT_EQ(signature.get(), CKR_OK);
    EXPECT_EQ(busyInfo.get(), CKR_OK);
    EXPECT_TRUE(busy.flags & CKF_TOKEN_PRESENT);
    EXPECT_EQ(lists.get(), CKR_OK);
    EXPECT_EQ(otherInfo.get(), CKR_OK);
}

TEST_F(ModuleSlotQueryThreads, AReaderThatComesDuringACardOperationIsListedAfterIt)
{
    ASSERT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);
    OpenBusyCard();
    LetTheSlotsSettle();
    const CK_ULONG count = SlotCount();
    std::future<CK_RV> signature;
    std::future<CK_ULONG> listed;
    OpenAtEnd openAtEnd{m_cards};
    m_cards.Close();
    signature = SignOnTheBusyCard();
    ASSERT_TRUE(m_cards.Held());
    Plug(kLateReader);
    // The new reader takes a position, which waits for the Supervisor.
    listed = std::async(std::launch::async, [&] { return SlotCount(); });
    EXPECT_EQ(listed.wait_for(300ms), std::future_status::timeout);
    m_cards.Open();
    EXPECT_EQ(signature.get(), CKR_OK);
    listed.get();
    // Its slots are there once the detection that added it has sent them.
    CK_ULONG now = 0;
    for (int i = 0; i < 100 && (now = SlotCount()) != count + 3; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(now, count + 3);
}

} // namespace
