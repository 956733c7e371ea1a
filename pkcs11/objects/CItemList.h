// A small singly linked list of pointer-sized elements with a cursor.
// Sessions keep the handles of the session objects they created in one;
// elements are whatever the holder puts in.  The list is not thread-safe on
// its own: the holder's lock guards it.
#pragma once

#include "pkcs11/types/Pkcs11.h"

#include <cstdint>

class CItemList
{
public:
    CItemList() = default;
    // Unlinks every node; elements are left untouched (the holder decides
    // whether an element is something to delete: see DeleteAll).
    ~CItemList();

    CItemList(const CItemList&) = delete;
    CItemList& operator=(const CItemList&) = delete;

    // Appends at the tail (a walk that reached the end hands it out next);
    // CKR_HOST_MEMORY when no node can be had.
    CK_RV Append(uintptr_t element);
    // Unlinks the first node holding the element and makes the next Next
    // start at the head; CKR_DEVICE_ERROR (0x30) when the list is empty, the
    // element is 0 or absent.
    CK_RV Remove(uintptr_t element);
    // The cursor's element, advancing (after a restart: the head's); 0 at
    // the end.
    uintptr_t Next();
    // Makes the next Next start at the head.
    void Restart() { m_restart = 1; }
    // True when some node holds the element.
    bool Contains(uintptr_t element) const;
    bool IsEmpty() const { return m_head == nullptr; }
    // Unlinks every node; elements untouched.
    void Clear();
    // Unlinks every node and deletes every element as an object of type T.
    template <typename T> void DeleteAll()
    {
        while (m_head)
        {
            Node* node = m_head;
            m_head = node->next;
            delete reinterpret_cast<T*>(node->element);
            delete node;
        }
        m_cursor = nullptr;
        m_restart = 1;
    }

private:
    struct Node
    {
        uintptr_t element;
        Node* next;
    };

    Node* m_head = nullptr;
    Node* m_cursor = nullptr;
    uint8_t m_restart = 1;
};
