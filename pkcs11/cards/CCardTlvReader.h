// The bounded cursor of card answers lives in foundation (the reader layer
// below the cards reads terminal answers with it too).
#pragma once

#include "foundation/util/CCardTlvReader.h"
