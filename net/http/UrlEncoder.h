// Form URL encoding: letters and digits stay, a blank becomes "+", every other byte "%XX".
#pragma once

#include <functional>
#include <string>

#include "platform/rtl/Rtl.h"

using TOnErrorEvent =
    std::function<void(TObject* Sender, const std::string& Operation, const std::string& ErrMsg)>;

class TUrlEncoder : public TComponent {
public:
    explicit TUrlEncoder(TComponent* AOwner);

    // InputString encoded; InputString itself is left as it is. A failure raises OnError with
    // "Error during encode" and then passes on: an unencoded text must never stand in for the
    // encoded one.
    std::string Encode();

    std::string InputString;
    TOnErrorEvent OnError;

protected:
    // The byte-by-byte conversion, apart from the error reporting around it.
    virtual std::string DoEncode(const std::string& S) const;
};
