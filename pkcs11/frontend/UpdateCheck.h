// The software update check that logins consult: a required update that has
// not been installed yet stops every login until it is.
#pragma once

// True when the local configuration says that a required update is waiting
// ([Temp] UpgradeRequired non-zero).  The agent sets that value once it has
// found a signed update description that requires the update.
bool UpdateIsRequired();
