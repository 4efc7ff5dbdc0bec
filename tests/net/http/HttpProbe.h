// The client with its protected steps and fields in reach of the tests: the one probe of the
// HTTP tests and of the hostile-network ones.
#pragma once

#include "net/http/HttpClient.h"

class TProbe : public THttpClient {
public:
    using THttpClient::BuildRequestHeader;
    using THttpClient::FCanceled;
    using THttpClient::FCmd;
    using THttpClient::FLocation;
    using THttpClient::FPath;
    using THttpClient::FRequestBody;
    using THttpClient::FRequestHeader;
    using THttpClient::FSetCookie;
    using THttpClient::FSocket;
    using THttpClient::FTargetURI;
    using THttpClient::FURL;
    using THttpClient::FWaitEnded;
    using THttpClient::ParseURL;
    using THttpClient::THttpClient;
};
