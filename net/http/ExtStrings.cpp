#include "net/http/ExtStrings.h"

namespace {

// The text before the first colon; HasColon tells a nameless line apart from an empty name.
std::string HeaderName(const std::string& Line, bool& HasColon) {
    const auto Colon = Line.find(':');
    HasColon = Colon != std::string::npos;
    return HasColon ? Line.substr(0, Colon) : std::string();
}

bool IsSafeHeaderText(const std::string& S) {
    return S.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

}  // namespace

int TExStringList::IndexOfHeader(const std::string& Name) const {
    bool HasColon = false;
    if (!Sorted()) {
        for (int I = 0; I < Count(); ++I) {
            const std::string LineName = HeaderName(Get(I), HasColon);
            if (HasColon && CompareStrings(LineName, Name) == 0) return I;
        }
        return -1;
    }
    // Relies on the whole-line sort order agreeing with the order of the names.
    int Lo = 0;
    int Hi = Count() - 1;
    while (Lo <= Hi) {
        const int Mid = Lo + (Hi - Lo) / 2;
        const int Cmp = CompareStrings(HeaderName(Get(Mid), HasColon), Name);
        if (Cmp == 0) return Mid;
        if (Cmp < 0)
            Lo = Mid + 1;
        else
            Hi = Mid - 1;
    }
    return -1;
}

void TExStringList::SetHeaderValue(const std::string& Name, const std::string& Value) {
    const int I = IndexOfHeader(Name);
    if (Value.empty()) {
        if (I >= 0) Delete(I);
        return;
    }
    if (!IsSafeHeaderText(Name) || !IsSafeHeaderText(Value))
        throw Exception("Header line holds a line break or NUL byte");
    const std::string Line = Name + ": " + Value;
    if (I < 0) {
        Add(Line);
    } else if (!Sorted()) {
        Put(I, Line);
    } else {
        // A sorted list cannot replace in place: take the old line out and insert the new one
        // at its sorted place, putting the old one back if that fails.
        const std::string Old = Get(I);
        Delete(I);
        try {
            Add(Line);
        } catch (...) {
            Add(Old);
            throw;
        }
    }
}
