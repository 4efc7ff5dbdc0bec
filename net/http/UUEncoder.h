// Encodes the whole of one stream into printable lines on another: MIME base64 or UU.
#pragma once

#include <cstdint>

#include "platform/rtl/Rtl.h"

enum UUMethods : uint8_t { uuMime = 0, uuCode = 1 };

class TUUProcessor : public TComponent {
public:
    explicit TUUProcessor(TComponent* AOwner);

    // Encodes InputStream from its start, writing at OutputStream's current position, and
    // leaves OutputStream at 0. Each line carries 45 input bytes (60 characters for base64,
    // a length character and 60 for UU) and ends in CR LF; UU adds a closing "`" line.
    // A stream that stops delivering before its size is reached fails with EReadError, a
    // short write with EWriteError. OnEndEncode and the rewind of OutputStream happen however
    // the encoding ends once OnBeginEncode has returned.
    void Encode();

    UUMethods Method = uuMime;
    TNotifyEvent OnBeginEncode;
    TNotifyEvent OnEndEncode;
    TNotifyEvent OnBeginDecode;  // nothing raises these two: there is no decoding
    TNotifyEvent OnEndDecode;

    TStream* InputStream = nullptr;   // not owned
    TStream* OutputStream = nullptr;  // not owned

private:
    void EncodeLines();

    char EncodeTable[64] = {};
};
