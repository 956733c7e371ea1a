// The expiry warning of certificates on tokens: configured rule lists of
// thresholds in days, each with a name rule that chooses the certificates
// it applies to.
#include "der/x509/CCertificate.h"
#include "foundation/config/ConfigValue.h"
#include "foundation/helper/CodePage.h"
#include "foundation/trace/Trace.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// One day of the warning: 86,401 seconds, one more than a calendar day, so
// that the day counts agree with those of every other installation that
// reads the same rules.
constexpr uint32_t kSecondsPerDay = 86401;
// A threshold that warns however short the certificate's validity is.
constexpr uint32_t kAlwaysWarn = 777;
constexpr size_t kEntryMax = 255;
constexpr size_t kNameRuleMax = 127;
constexpr size_t kRuleListSize = 1024;

// Slots from this id are soft tokens.
constexpr uint64_t kFirstSoftSlot = 100;

// The threshold and name rule of one entry "<days><separator><rule>".
void ParseEntry(const std::string& entry, uint32_t* threshold, std::string* rule)
{
    size_t at = 0;
    uint64_t days = 0;
    while (at < entry.size() && entry[at] >= '0' && entry[at] <= '9')
    {
        if (days < 0xFFFFFFFFu)
            days = days * 10 + uint64_t(entry[at] - '0');
        ++at;
    }
    *threshold = days < 0xFFFFFFFFu ? static_cast<uint32_t>(days) : 0xFFFFFFFFu;
    if (at < entry.size())
        ++at; // the separator
    rule->assign(entry, at, std::string::npos);
    if (rule->size() > kNameRuleMax)
        rule->clear();
}

// True when the name rule (issuer by default) matches; an empty rule
// matches every certificate.
bool RuleMatches(CCertificate& record, const std::string& rule)
{
    if (rule.empty())
        return true;
    char* utf8 = nullptr;
    AnsiToUtf8(rule.c_str(), &utf8);
    const bool match = utf8 && record.cert.MatchRules(false, utf8);
    std::free(utf8);
    return match;
}

} // namespace

bool CertificateCheckExpiry(const char* rule, CCertificate* record, uint32_t* days)
{
    if (days)
        *days = 0;
    if (!record || record->slotId == 0)
        return false;
    try
    {
        std::vector<char> configured(kRuleListSize);
        if (!rule)
        {
            const char* key = record->slotId >= kFirstSoftSlot ? "CheckSoftExpire" : "CheckCardExpire";
            ConfigGetString("General", key, configured.data(), configured.size());
            rule = configured.data();
        }
        if (!rule[0] || std::strcmp(rule, "0") == 0)
            return false;
        uint32_t validity = 0;
        const uint32_t left = record->GetTimeLeft(&validity);
        if (left == kCertificateTimeUnreadable)
            return false;
        const uint32_t daysLeft = left / kSecondsPerDay;
        const uint32_t validityDays = validity / kSecondsPerDay;
        const std::string list(rule);
        size_t start = 0;
        for (;;)
        {
            const size_t end = list.find(';', start);
            std::string entry =
                list.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (entry.size() > kEntryMax)
                entry.resize(kEntryMax);
            uint32_t threshold = 0;
            std::string nameRule;
            ParseEntry(entry, &threshold, &nameRule);
            if (RuleMatches(*record, nameRule))
            {
                TraceWrite("Certificate - Expire in %d days (%u:%u)", daysLeft, threshold, validityDays);
                const bool longEnough = uint64_t(threshold) * 2 < validityDays;
                if (daysLeft < threshold && (threshold == kAlwaysWarn || longEnough))
                {
                    if (days)
                        *days = daysLeft;
                    return true;
                }
            }
            if (end == std::string::npos)
                return false;
            start = end + 1;
        }
    }
    catch (...)
    {
        TraceWrite("Certificate - Exception");
        return false;
    }
}
