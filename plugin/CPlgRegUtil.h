// The enrolment part of the engine: key pairs, certificate requests and
// the writing of keys and certificates arrive with enrolment.  Until then
// it knows no names.
#pragma once

class CPlgRegUtil
{
};
