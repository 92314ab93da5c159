#pragma once

#include <QByteArrayView>

// Whether needle occurs in haystack, byte for byte. Built for searching tens of megabytes on
// every keystroke: blocks of 16 bytes are screened for the needle's first and last byte at once,
// and only the places where both fit are compared in full.
bool containsBytes(QByteArrayView haystack, QByteArrayView needle);
