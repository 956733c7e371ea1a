// The LDAP reader of the network transfers (foundation/helper/Net.h): an
// "ldap://host:port/base?attribute" URL writes every value of that attribute
// of the entry at base into the download's file, through the directory
// client of this layer.  The main library installs it when it is loaded;
// programs linked with the agent layer call NetLdapInstall.
//
// An "ldaps://" URL is read over TLS (the server's certificate checked
// against the system's CA certificates and [NetControl] CaFile), never in
// the clear.
#pragma once

// Hands the reader down to the transfers.
void NetLdapInstall();
