// The encrypted-drive part of the engine: its properties and methods arrive
// with the encrypted drives.  Until then it knows no names.
#pragma once

class CPlgCrypt
{
};
