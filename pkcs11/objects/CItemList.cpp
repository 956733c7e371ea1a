/*
 * Keeps elements in append order and walks them with one cursor shared by all callers. While the
 * restart flag is set, the cursor's value is ignored and Next begins at the head.
 */
#include "pkcs11/objects/CItemList.h"

#include <new>

CItemList::~CItemList()
{
    Clear();
}

CK_RV CItemList::Append(uintptr_t element)
{
    Node* node = new (std::nothrow) Node{element, nullptr};
    if (!node)
        return CKR_HOST_MEMORY;
    // Following the links instead of the nodes covers the empty list too: link then still points
    // at m_head.
    Node** link = &m_head;
    while (*link)
        link = &(*link)->next;
    *link = node;
    // A walk that reached the end hands out the new tail next.
    if (!m_restart && !m_cursor)
        m_cursor = node;
    return CKR_OK;
}

CK_RV CItemList::Remove(uintptr_t element)
{
    if (!m_head || element == 0)
        return CKR_DEVICE_ERROR;
    for (Node** link = &m_head; *link; link = &(*link)->next)
    {
        Node* node = *link;
        if (node->element != element)
            continue;
        *link = node->next;
        delete node;
        // The cursor may have pointed at the node just freed: start over.
        m_cursor = nullptr;
        m_restart = 1;
        return CKR_OK;
    }
    return CKR_DEVICE_ERROR;
}

uintptr_t CItemList::Next()
{
    // With 5 and 7 stored, calls after a restart give 5, 7, then 0 until an Append or another
    // restart.
    if (m_restart)
    {
        m_cursor = m_head;
        m_restart = 0;
    }
    if (!m_cursor)
        return 0;
    const uintptr_t element = m_cursor->element;
    m_cursor = m_cursor->next;
    return element;
}

bool CItemList::Contains(uintptr_t element) const
{
    for (const Node* node = m_head; node; node = node->next)
        if (node->element == element)
            return true;
    return false;
}

void CItemList::Clear()
{
    while (m_head)
    {
        Node* node = m_head;
        // Read next before the delete frees it.
        m_head = node->next;
        delete node;
    }
    m_cursor = nullptr;
    m_restart = 1;
}
