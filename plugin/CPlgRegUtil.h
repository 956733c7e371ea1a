// The enrolment part of the engine: key pairs, certificate requests and
// the writing of keys and certificates arrive with enrolment.  Until then
// it knows no names; it keeps only its copy of the active slot, which the
// engine sets and "ActiveSlot" reads.
#pragma once

#include <cstdint>
#include <string>

// The enrolment part's value for "no active slot" (0 counts as none too).
constexpr uint64_t kPlgRegNoSlot = 0xFFFFFFFF;

class CPlgRegUtil
{
protected:
    uint64_t m_regActiveSlot = 0;
    // "TokenLabel": the label a token initialisation gives the token.
    std::string m_regTokenLabel;
};
