// A small tree that groups certificates by their public key: from the root,
// the other-key chain holds the first certificate of each key digest
// (LdapGetKeyDigest) other than the root's, and each node's same-key chain
// the later certificates of its digest.  The certificate mover roots a tree
// at a card certificate, fills it from the directories (LdapSearch with
// LdapAddFoundCertificate) and takes the other-key chain.
//
// A tree owns its nodes and their certificate records.
#pragma once

#include "agent/Ldap.h"

#include <cstdint>

class CCertificate;

struct CertificateTreeNode
{
    CCertificate* certificate = nullptr;
    uint8_t digest[kLdapDigestSize] = {};
    CertificateTreeNode* otherKey = nullptr;
    CertificateTreeNode* sameKey = nullptr;
};

// A node of a certificate in DER, Base64 or PEM (CertificateCreate); null
// without bytes or when they are no certificate.
CertificateTreeNode* CertificateTreeNodeNew(const uint8_t* bytes, uint64_t length);
// Hangs node below root: along the same-key link while the digests are
// equal, along the other-key link while they differ, at the first empty
// link.  A null node or root is ignored.
void CertificateTreeInsert(CertificateTreeNode* root, CertificateTreeNode* node);
// Frees the node, everything below it and their certificate records.
void CertificateTreeNodeFree(CertificateTreeNode* node);
// The search callback that fills the tree of data (its root): a value with
// bytes becomes a node ("Ldap - Found '%s'" with the description).  Always
// true, so the search runs to its end.
bool LdapAddFoundCertificate(void* root, const char* description, const uint8_t* bytes, uint64_t length);
