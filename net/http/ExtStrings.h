// The request-head list: lines of "Name: Value" found, set and removed by name.
#pragma once

#include <string>

#include "platform/rtl/Rtl.h"

class TExStringList : public TStringList {
public:
    // Index of a line whose name (the text before its first colon) equals Name ignoring case,
    // or -1. Unsorted: the first such line; lines without a colon are skipped. Sorted: a binary
    // search in which a line without a colon has the empty name.
    int IndexOfHeader(const std::string& Name) const;

    // A non-empty Value makes the line for Name read "Name: Value", in place or appended (a
    // sorted list re-inserts it at its sorted place); an empty Value removes that line.
    // Refuses CR, LF and NUL in Name or Value, which would split or cut the head on the wire.
    void SetHeaderValue(const std::string& Name, const std::string& Value);
};
