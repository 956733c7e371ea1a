// One length rule for every output of the module, through the API: the
// slot list, the mechanism list, C_ListCards, an attribute value and a
// digest, each offered no output (a length query), exactly the room it
// needs, one element less and more than it needs.  A query and a short
// room report the length needed (the short one with CKR_BUFFER_TOO_SMALL,
// a running operation staying active); the exact and the longer room get
// the same output and nothing is written behind it.
#include "pkcs11/frontend/ModuleFixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

class ModuleLengthRule : public SoftTokenModuleTest
{
protected:
    // One output: the call that writes count elements of elementSize bytes
    // into out (null: the length query).
    struct Output
    {
        const char* name;
        size_t elementSize;
        std::function<CK_RV(void* out, CK_ULONG* count)> call;
    };

    void Check(const Output& output)
    {
        SCOPED_TRACE(output.name);
        CK_ULONG needed = 0;
        ASSERT_EQ(output.call(nullptr, &needed), CKR_OK);
        ASSERT_GT(needed, 0u);
        constexpr uint8_t kUnwritten = 0xA5;
        Bytes exact;
        for (CK_ULONG room : {needed, needed - 1, needed + 1, CK_ULONG{0}})
        {
            SCOPED_TRACE("room " + std::to_string(room) + " of " + std::to_string(needed));
            Bytes buffer((needed + 1) * output.elementSize, kUnwritten);
            CK_ULONG count = room;
            const CK_RV rv = output.call(buffer.data(), &count);
            EXPECT_EQ(count, needed);
            if (room < needed)
            {
                EXPECT_EQ(rv, CKR_BUFFER_TOO_SMALL);
                continue;
            }
            EXPECT_EQ(rv, CKR_OK);
            const Bytes written(buffer.begin(), buffer.begin() + needed * output.elementSize);
            if (exact.empty())
                exact = written;
            EXPECT_EQ(written, exact);
            for (size_t i = needed * output.elementSize; i < buffer.size(); ++i)
                EXPECT_EQ(buffer[i], kUnwritten) << i;
        }
    }
};

TEST_F(ModuleLengthRule, ListsValuesAndResultsFollowOneRule)
{
    Start();
    auto listCards = m_module.Symbol<CK_C_ListCards>("C_ListCards");
    ASSERT_NE(listCards, nullptr);

    const Bytes value = {'t', 'w', 'e', 'l', 'v', 'e', ' ', 'b', 'y', 't', 'e', 's'};
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE pattern[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                              {CKA_TOKEN, &no, sizeof no},
                              {CKA_VALUE, const_cast<uint8_t*>(value.data()), value.size()}};
    CK_OBJECT_HANDLE object = 0;
    ASSERT_EQ(m_functions->C_CreateObject(m_session, pattern, 3, &object), CKR_OK);
    const Bytes message(1000, 'm');

    const Output outputs[] = {
        {"C_GetSlotList", sizeof(CK_SLOT_ID),
         [&](void* out, CK_ULONG* count)
         { return m_functions->C_GetSlotList(CK_TRUE, static_cast<CK_SLOT_ID*>(out), count); }},
        {"C_GetMechanismList", sizeof(CK_MECHANISM_TYPE),
         [&](void* out, CK_ULONG* count)
         { return m_functions->C_GetMechanismList(100, static_cast<CK_MECHANISM_TYPE*>(out), count); }},
        {"C_ListCards", 1,
         [&](void* out, CK_ULONG* count) { return listCards(1, static_cast<char*>(out), count); }},
        {"C_GetAttributeValue", 1,
         [&](void* out, CK_ULONG* count)
         {
             CK_ATTRIBUTE entry{CKA_VALUE, out, *count};
             const CK_RV rv = m_functions->C_GetAttributeValue(m_session, object, &entry, 1);
             *count = entry.ulValueLen;
             return rv;
         }},
        {"C_Digest", 1,
         [&](void* out, CK_ULONG* count)
         {
             // A query and a short room leave the operation running.
             CK_MECHANISM mechanism{CKM_SHA256, nullptr, 0};
             const CK_RV init = m_functions->C_DigestInit(m_session, &mechanism);
             if (init != CKR_OK && init != CKR_OPERATION_ACTIVE)
                 return init;
             return m_functions->C_Digest(m_session, const_cast<uint8_t*>(message.data()), message.size(),
                                          static_cast<CK_BYTE*>(out), count);
         }},
    };
    for (const Output& output : outputs)
        Check(output);
}

} // namespace
