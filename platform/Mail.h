// Handing a message to the user's mail program.  Stands in for Simple MAPI
// (mapi32 MAPISendMail with the mail client's dialog): the message is
// recorded, and the answer is the one a test set for the user.
#pragma once

#include <string>

// The variable that names the record file of sent messages; without it there
// is no mail system.
#define MAIL_OUTBOX_VARIABLE "UVN_MAIL_OUTBOX"

// MAPISendMail results the callers tell apart.
constexpr int kMailSuccess = 0;
constexpr int kMailUserAbort = 1;
constexpr int kMailFailure = 2;

struct MailMessage
{
    std::string subject;
    std::string body;
    std::string recipient;     // address; empty: the user fills it in
    std::string recipientName; // display name of the recipient
    std::string attachment;    // path of the attached file; empty: none
};

// True when a mail system is there to hand messages to.
bool MailIsAvailable();

// Hands the message to the mail system; the result of the mail dialog
// (kMailSuccess, kMailUserAbort or another failure code).  Every message is
// appended to the outbox file as one line
// "<recipient>\t<name>\t<subject>\t<attachment>\t<body>" (tab, line feed and
// "\" inside fields written as "\t", "\n" and "\\"); nothing is appended for
// an answer other than kMailSuccess.
int MailSend(const MailMessage& message);

// Sets what the user does in the mail dialog (tests): kMailSuccess (the
// default), kMailUserAbort or a failure code.
void MailSetAnswer(int answer);
