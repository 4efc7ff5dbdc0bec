// The portable half of the runtime's classes: exceptions, components and string lists.
#include <algorithm>

#include "platform/rtl/Rtl.h"

ERangeError::ERangeError() : Exception("Range check error") {}

// ---- component base -------------------------------------------------------

TComponent::TComponent(TComponent* AOwner) {
    // The owner's list is what later frees this object; without an owner the creator has to delete
    // it.
    if (AOwner) AOwner->InsertComponent(this);
}

// Frees the children before leaving the owner, so a component deleted by hand drops out of its
// owner's list and is not freed twice.
TComponent::~TComponent() {
    Destroying();
    // Newest first; each child is detached before it is freed so it does not look for us.
    while (!FComponents.empty()) {
        TComponent* C = FComponents.back();
        // Taken off the list before the delete, and the list is read afresh on each pass, so a
        // child's destructor may change it.
        FComponents.pop_back();
        C->FOwner = nullptr;
        delete C;
    }
    if (FOwner) FOwner->RemoveComponent(this);
}

TComponent* TComponent::Components(int Index) const {
    if (Index < 0 || Index >= ComponentCount())
        throw EListError(Format("List index out of bounds (%d)", Index));
    return FComponents[static_cast<size_t>(Index)];
}

void TComponent::SetDesigning(bool Value) {
    if (Value)
        FState |= unsigned(TComponentStateFlag::csDesigning);
    else
        FState &= ~unsigned(TComponentStateFlag::csDesigning);
}

// Appends without a search, so C must not be in a list already.
void TComponent::InsertComponent(TComponent* C) {
    FComponents.push_back(C);
    C->FOwner = this;
}

// FOwner is cleared even when C was not in the list.
void TComponent::RemoveComponent(TComponent* C) {
    auto It = std::find(FComponents.begin(), FComponents.end(), C);
    if (It != FComponents.end()) FComponents.erase(It);
    C->FOwner = nullptr;
}

// ---- string list ----------------------------------------------------------

namespace {
[[noreturn]] void ListIndexError(int Index) {
    throw EStringListError(Format("List index out of bounds (%d)", Index));
}
[[noreturn]] void SortedListError() {
    throw EStringListError("Operation not allowed on sorted list");
}
}  // namespace

std::string TStringList::Get(int Index) const {
    if (Index < 0 || Index >= Count()) ListIndexError(Index);
    return FList[static_cast<size_t>(Index)];
}

void TStringList::Put(int Index, const std::string& S) {
    // In a sorted list the text decides the place, so writing at a chosen index could break the
    // order Find depends on.
    if (FSorted) SortedListError();
    if (Index < 0 || Index >= Count()) ListIndexError(Index);
    FList[static_cast<size_t>(Index)] = S;
}

// Returns the index where S now stands. Duplicates is looked at only in a sorted list; an unsorted
// one takes every string.
int TStringList::Add(const std::string& S) {
    if (!FSorted) {
        FList.push_back(S);
        return Count() - 1;
    }
    int Index = 0;
    if (Find(S, Index)) {
        // Nothing is added; the caller gets the index of the first equal string.
        if (Duplicates == dupIgnore) return Index;
        if (Duplicates == dupError) throw EStringListError("String list does not allow duplicates");
    }
    // Find left Index at the first string not less than S, so inserting there keeps the order, and
    // an accepted duplicate goes before its equals.
    FList.insert(FList.begin() + Index, S);
    return Index;
}

void TStringList::Insert(int Index, const std::string& S) {
    if (FSorted) SortedListError();
    // Index equal to Count() is allowed and appends.
    if (Index < 0 || Index > Count()) ListIndexError(Index);
    FList.insert(FList.begin() + Index, S);
}

// Allowed on a sorted list too, as taking a string out leaves the rest in order.
void TStringList::Delete(int Index) {
    if (Index < 0 || Index >= Count()) ListIndexError(Index);
    FList.erase(FList.begin() + Index);
}

void TStringList::Clear() {
    FList.clear();
}

// Binary search when sorted, else a walk from the front; both give the first match by
// CompareStrings, or -1.
int TStringList::IndexOf(const std::string& S) const {
    if (FSorted) {
        int Index = 0;
        return Find(S, Index) ? Index : -1;
    }
    for (int I = 0; I < Count(); ++I)
        if (CompareStrings(FList[static_cast<size_t>(I)], S) == 0) return I;
    return -1;
}

std::string TStringList::Text() const {
    size_t Len = 0;
    // Two more for the line break, so Out is allocated once.
    for (const auto& L : FList) Len += L.size() + 2;
    std::string Out;
    Out.reserve(Len);
    for (const auto& L : FList) {
        Out += L;
        Out += "\r\n";
    }
    return Out;
}

// A break ends a line, so one at the end adds no empty line: "a\n\nb\n" gives "a", "" and "b".
void TStringList::SetText(const std::string& S) {
    std::vector<std::string> Lines;
    size_t Start = 0;
    const size_t N = S.size();
    while (Start < N) {
        size_t End = S.find_first_of("\r\n", Start);
        if (End == std::string::npos) End = N;
        Lines.emplace_back(S, Start, End - Start);
        if (End < N && S[End] == '\r' && End + 1 < N && S[End + 1] == '\n') ++End;  // CR LF is one break
        Start = End + 1;
    }
    Clear();
    if (FSorted) {
        // Each line goes through Add, so order and Duplicates apply; with dupError a repeated line
        // throws and leaves the list partly filled.
        for (const auto& L : Lines) Add(L);
    } else {
        FList = std::move(Lines);
    }
}

// Switching on sorts what is there but drops no duplicates; switching off leaves the order as it
// is.
void TStringList::SetSorted(bool Value) {
    if (Value == FSorted) return;
    if (Value) {
        std::stable_sort(FList.begin(), FList.end(), [this](const std::string& A, const std::string& B) {
            return CompareStrings(A, B) < 0;
        });
    }
    FSorted = Value;
}

int TStringList::CompareStrings(const std::string& A, const std::string& B) const {
    return AnsiCompareText(A, B);
}

// Index is set in both cases: the first equal string, or the place where S belongs. In a, b, b, c
// the search for b meets index 1, goes on to the left and ends with 1.
bool TStringList::Find(const std::string& S, int& Index) const {
    // Lower bound, so that with duplicates the first one is found.
    int Lo = 0, Hi = Count() - 1;
    bool Found = false;
    while (Lo <= Hi) {
        const int Mid = Lo + (Hi - Lo) / 2;
        const int C = CompareStrings(FList[static_cast<size_t>(Mid)], S);
        if (C < 0) {
            Lo = Mid + 1;
        } else {
            Hi = Mid - 1;
            if (C == 0) Found = true;
        }
    }
    Index = Lo;
    return Found;
}
