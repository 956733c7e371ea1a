// The certificate tree of agent/CertificateTree.h.
#include "agent/CertificateTree.h"

#include "der/x509/CCertificate.h"
#include "foundation/trace/Trace.h"

#include <cstring>
#include <new>
#include <vector>

CertificateTreeNode* CertificateTreeNodeNew(const uint8_t* bytes, uint64_t length)
{
    if (!bytes || length == 0)
        return nullptr;
    CCertificate* certificate = CertificateCreate(bytes, length);
    if (!certificate)
        return nullptr;
    // The nothrow form gives null instead of an exception, so the certificate record can be freed
    // here.
    CertificateTreeNode* node = new (std::nothrow) CertificateTreeNode;
    if (!node)
    {
        CertificateFree(certificate);
        return nullptr;
    }
    node->certificate = certificate;
    LdapGetKeyDigest(certificate, node->digest);
    return node;
}

void CertificateTreeInsert(CertificateTreeNode* root, CertificateTreeNode* node)
{
    if (!root || !node)
        return;
    CertificateTreeNode* at = root;
    for (;;)
    {
        // link refers to the child pointer itself, so one assignment serves both sides. With root
        // A, a certificate of key B lands in A's otherKey. A second one of key B differs from A,
        // follows otherKey to the first B and lands in its sameKey.
        CertificateTreeNode*& link =
            std::memcmp(at->digest, node->digest, kLdapDigestSize) == 0 ? at->sameKey : at->otherKey;
        if (!link)
        {
            link = node;
            return;
        }
        at = link;
    }
}

void CertificateTreeNodeFree(CertificateTreeNode* node)
{
    // Without recursion: a directory may hand over many certificates, and
    // each chain would be one level deeper.
    std::vector<CertificateTreeNode*> pending;
    CertificateTreeNode* next = node;
    while (next || !pending.empty())
    {
        if (!next)
        {
            next = pending.back();
            pending.pop_back();
        }
        CertificateTreeNode* current = next;
        // The walk goes down the same-key side while other-key nodes wait in pending. Both links
        // are read before the node is deleted.
        next = current->sameKey;
        if (current->otherKey)
        {
            try
            {
                pending.push_back(current->otherKey);
            }
            catch (...)
            {
                // Without room to remember it, the other-key side is freed
                // by a nested walk.
                CertificateTreeNodeFree(current->otherKey);
            }
        }
        CertificateFree(current->certificate);
        delete current;
    }
}

bool LdapAddFoundCertificate(void* root, const char* description, const uint8_t* bytes, uint64_t length)
{
    if (root && bytes && length)
    {
        TraceWrite("Ldap - Found '%s'", description ? description : "");
        // Bytes that are no certificate give a null node, which the insert ignores, so one bad
        // value does not end the search.
        CertificateTreeInsert(static_cast<CertificateTreeNode*>(root), CertificateTreeNodeNew(bytes, length));
    }
    return true;
}
