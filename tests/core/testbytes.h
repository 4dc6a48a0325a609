#pragma once
// Writing expected frames in tests: bytes({0xA5, 0x5B, ...}) and a head padded with zeros.

#include <QByteArray>
#include <initializer_list>

inline QByteArray bytes(std::initializer_list<int> list)
{
    QByteArray b;
    for (int v : list)
        b.append(static_cast<char>(v));
    return b;
}

inline QByteArray padded(const QByteArray &head, int length, int fill = 0)
{
    return head + QByteArray(length - head.size(), static_cast<char>(fill));
}
