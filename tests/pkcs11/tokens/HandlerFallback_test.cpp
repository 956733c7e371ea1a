// The profile the handler falls back to when the factory gives none for a
// card: the one [SmartCard] DefaultProfile names, else the plain profile.
#include "pkcs11/tokens/HandlerSCFixture.h"

#include "pkcs11/profiles/gemsafe/CProfileGemSafe.h"
#include "pkcs11/profiles/pkcs15/CProfile7816_15.h"
#include "pkcs11/profiles/pkcs15/CProfileGemSafeV2.h"
#include "support/TraceCapture.h"

namespace
{

using namespace handler_test;

using HandlerFallbackTest = HandlerFixture;

TEST_F(HandlerFallbackTest, DefaultProfileNamesTheFallback)
{
    enum Kind
    {
        kOther,
        k7816,
        kGemSafeV2,
        kGemSafe
    };
    const struct
    {
        const char* name;
        uint32_t profileId;
        Kind kind;
    } rows[] = {{"", PROFILE_ID_PLAIN, kOther},
                {"PKCS#15", PROFILE_ID_PKCS15, kOther},
                {"ISO7816-15", PROFILE_ID_7816_15, k7816},
                {"iso7816-15", PROFILE_ID_PLAIN, kOther},
                {"GemSAFE v2", PROFILE_ID_7816_15, kGemSafeV2},
                {"GemSAFE v1", PROFILE_ID_GEMSAFE, kGemSafe},
                {"GemSAFE", PROFILE_ID_GEMSAFE, kGemSafe},
                {"GemSAFE V2", PROFILE_ID_PLAIN, kOther}};
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        HandlerGlobalSettings().SetDefaultProfile(row.name);
        UseProfiles({});
        TraceCapture trace;
        // The generic card holds no PKCS#15 application: a PKCS#15
        // fallback finds no PIN and leaves the slot without a token.
        m_handler->OnCardEvent(1, true);
        EXPECT_TRUE(trace.Contains("HandlerSC - No matchning profile found, using base class"));
        CProfile* profile = m_handler->Profile(0);
        ASSERT_NE(profile, nullptr);
        EXPECT_EQ(profile->GetProfileId(), row.profileId);
        EXPECT_EQ(dynamic_cast<CProfile7816_15*>(profile) != nullptr,
                  row.kind == k7816 || row.kind == kGemSafeV2);
        EXPECT_EQ(dynamic_cast<CProfileGemSafeV2*>(profile) != nullptr, row.kind == kGemSafeV2);
        EXPECT_EQ(dynamic_cast<CProfileGemSafe*>(profile) != nullptr, row.kind == kGemSafe);
        m_reader->Remove();
        EXPECT_FALSE(m_handler->OnCardEvent(1, true));
        m_reader->Insert(m_card.get());
    }
}

} // namespace
