// The settings the updater gives its HTTP component before a download (app/Unit1.cpp), in the
// same order, so that a bench drives the component as the updater does.
#pragma once

#include <string>

#include "net/http/HttpClient.h"

inline void SetAsTheUpdater(THttpClient& Client, const std::string& Body) {
    Client.TimeOut = 3600000;
    Client.InputFileMode = false;
    Client.OutputFileMode = false;
    Client.ReportLevel = 2;
    Client.InputFileMode = true;
    Client.Body = Body;
}
