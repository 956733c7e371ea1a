// The data-object part of the engine: its properties and methods arrive
// with the token data objects.  Until then it knows no names.
#pragma once

class CPlgObject
{
};
