// Card type ids: the driver family a card object belongs to.  Drivers set
// their id in the constructor, the factory sets it for the plain cards it
// labels (Mifare, unsupported); the token and profile layers branch on it.
#pragma once

#define CARD_TYPE_PLAIN 0u
#define CARD_TYPE_FINEID 1u
#define CARD_TYPE_SETEC 2u
#define CARD_TYPE_SETEC43 3u
#define CARD_TYPE_SETEC44 4u
#define CARD_TYPE_SETEC50 5u
#define CARD_TYPE_CARDOS 7u
#define CARD_TYPE_CRYPTOFLEX 8u
#define CARD_TYPE_EGATE 9u
#define CARD_TYPE_BULL 10u
#define CARD_TYPE_GEMPLUS_GPK 11u
#define CARD_TYPE_GEMXPRESSO 14u
#define CARD_TYPE_IDPRIME_MD 15u
#define CARD_TYPE_SND 16u
#define CARD_TYPE_BUYPASS 17u
#define CARD_TYPE_JCOP 18u
#define CARD_TYPE_PROTON 19u
#define CARD_TYPE_PASSPORT 20u
#define CARD_TYPE_DOTNET 21u
#define CARD_TYPE_IASECC 22u
#define CARD_TYPE_ACTIVID 23u
#define CARD_TYPE_PIV 24u
#define CARD_TYPE_YUBIKEY 25u
#define CARD_TYPE_TAGLIO 26u
#define CARD_TYPE_ACS 27u
#define CARD_TYPE_ESTEID 28u
#define CARD_TYPE_MIFARE 29u
#define CARD_TYPE_FEITIAN 30u
#define CARD_TYPE_LIBRARY 33u
#define CARD_TYPE_UNSUPPORTED 34u
