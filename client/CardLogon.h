// Card logon information: a logon component hands the user's card
// credentials (card number, domain, user name, PIN) to the cached-card
// server, and a configured logon library is told of a logon (with those
// credentials) or a logoff.
//
//   "-set logon -number N [-domain D] [-user U] [-password P]" stores the
//     given items of card N (UTF-8 text, no terminator).
//   "-push logon -library L -function F [-parameters a,b,c] [-number N |
//     -slot S]" stores the option text as the card's logon command; the
//     server runs it in its own process with the cached credentials.
//     The server loads the library the text names: the channel is the
//     user's own, so this runs nothing the pushing process could not run.
//   "-send logon|logoff -library L -function F [-parameters ...]" calls
//     the library in this process.
//   "-push dump" makes the server trace its items.
//
// A logon function gets (LogonNotifyInfo*, shutdown, launch, time-out) and
// a logoff function (shutdown, time-out), all 32-bit; both answer 0 for
// success.  The password is never traced, only its length.
#pragma once

#include <cstddef>
#include <cstdint>

// Message type of a LogonNotifyInfo.
#define LOGON_NOTIFY_INTERACTIVE 2u
// The result of a call that could not be made, or that threw.
#define LOGON_NOTIFY_FAILED 0x8000FFFFu
// Room of the card number text.
#define LOGON_CARD_NUMBER_ROOM 64u

// A counted UTF-16 text: lengths in bytes (the maximum equals the length),
// no text gives 0 and a null pointer.
struct LogonNotifyString
{
    uint16_t length;
    uint16_t maximumLength;
    char16_t* buffer;
};

// The record a logon function gets, laid out as the interactive logon
// structure of the system it was made for.
struct LogonNotifyInfo
{
    uint32_t messageType;
    LogonNotifyString domain;
    LogonNotifyString user;
    LogonNotifyString password;
};

typedef uint32_t (*LogonNotifyFunction)(const LogonNotifyInfo* info, uint32_t shutdown, uint32_t launch,
                                        uint32_t timeout);
typedef uint32_t (*LogoffNotifyFunction)(uint32_t shutdown, uint32_t timeout);

// "-number", "-domain", "-user", "-password" of the text to
// HelperSetCardInformation.
bool HelperSetLogonCommand(const char* options);
// Stores the non-empty items of the card; false without a number or when a
// send failed (the later items are then not sent).
bool HelperSetCardInformation(const char* number, const char* domain, const char* user, const char* password);
// Sends the option text as the logon command item of the card it names.
bool HelperPushLogonCommand(const char* options);
// The card number of "-number", else the card serial number of "-slot",
// else of the first reader group's main slot with a user logged in.
bool HelperGetCardNumberOption(const char* options, char number[LOGON_CARD_NUMBER_ROOM]);
// "-send": logon (any letter case) calls the logon function with the cached
// credentials of the card, anything else the logoff function.  True when the
// function answered 0.
bool HelperSendCommand(const char* line);
// Sends the list command; true when the server answered.
bool HelperDumpCachedCards();
// Loads the library (environment strings expanded), calls its logon
// function with the texts as UTF-16 and the parameters "shutdown,launch,
// time-out" (missing numbers 0); the function's answer, LOGON_NOTIFY_FAILED
// when it could not be called or threw.
uint32_t HelperSendLogonInfo(const char* domain, const char* user, const char* password, const char* library,
                             const char* function, const char* parameters);
// The same for a logoff function with the parameters "shutdown,time-out".
uint32_t HelperSendLogoffInfo(const char* library, const char* function, const char* parameters);
