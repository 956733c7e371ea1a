// Work area of the multi-precision arithmetic: a zeroed array of words that
// lives on the stack when it fits into N words and on the heap otherwise, and
// that is wiped when it goes out of scope, since it may hold key material.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>

#include "der/crypto/BigNumber.h"
#include "foundation/util/SecureWipe.h"

template <size_t N> class CBigNumberWork
{
public:
    explicit CBigNumberWork(size_t words)
        : m_words(words), m_data(words <= N ? m_inline : new (std::nothrow) BigWord[words])
    {
        if (m_data)
            memset(m_data, 0, m_words * sizeof(BigWord));
        else
            m_words = 0;
    }

    ~CBigNumberWork()
    {
        SecureWipe(m_data, m_words * sizeof(BigWord));
        if (m_data != m_inline)
            delete[] m_data;
    }

    CBigNumberWork(const CBigNumberWork&) = delete;
    CBigNumberWork& operator=(const CBigNumberWork&) = delete;

    // Null when a heap area could not be had.
    BigWord* Data() const { return m_data; }
    bool Ok() const { return m_data != nullptr; }

private:
    size_t m_words;
    BigWord* m_data;
    BigWord m_inline[N];
};
