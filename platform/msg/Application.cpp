// The application object: its loop and the showing of exceptions.
#include "platform/msg/Application.h"

#include <cstdio>
#include <exception>

#include "platform/msg/Messages.h"

namespace {
// Static storage, so the pointer below is valid before any constructor of another unit runs;
// what the application owns (the forms) is freed at exit.
TApplication TheApplication;

void WriteToStandardError(const std::string& Text) {
    std::fwrite(Text.data(), 1, Text.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}
}  // namespace

TApplication* Application = &TheApplication;

TApplication::TApplication() : TComponent(nullptr) {
    Name = "Application";
}

TApplication::~TApplication() = default;

void TApplication::Initialize() {
    if (InitializeHook) InitializeHook();
}

void TApplication::Run() {
    try {
        if (ShowMainFormHook && MainForm) ShowMainFormHook(MainForm);
    } catch (...) {
        HandleException(this);
    }
    while (!FTerminated) {
        try {
            ::ProcessMessages();
            if (FTerminated) break;
            ::WaitMessage(-1);  // timers, sources and posted messages end the wait
        } catch (...) {
            HandleException(this);
        }
    }
}

void TApplication::ProcessMessages() {
    ::ProcessMessages();
}

void TApplication::HandleException(TObject* Sender) {
    // Whatever happens in here must not escape: callers are window procedures that promise
    // to go on (a thread timer keeps ticking after its handler failed).
    try {
        std::exception_ptr Current = std::current_exception();
        if (!Current) return;
        try {
            std::rethrow_exception(Current);
        } catch (const std::exception& E) {
            if (OnException)
                OnException(Sender, E);
            else
                ShowException(E);
        } catch (...) {
            const Exception Unknown("Unknown exception");
            if (OnException)
                OnException(Sender, Unknown);
            else
                ShowException(Unknown);
        }
    } catch (const std::exception& E) {
        WriteToStandardError(ExceptionText(E.what()));
    } catch (...) {
        WriteToStandardError("Unknown exception.");
    }
}

void TApplication::ShowException(const std::exception& E) {
    const auto* Ex = dynamic_cast<const Exception*>(&E);
    const std::string Text = ExceptionText(Ex ? Ex->Message() : std::string(E.what()));
    if (MessageBoxHook)
        MessageBoxHook(Text);
    else
        WriteToStandardError(Text);
}

std::string TApplication::ExceptionText(const std::string& Message) {
    // Characters compare as unsigned bytes, as the 8-bit character type of the class library
    // does: the last byte of a multi-byte character sorts after "." and gets one.
    if (!Message.empty() && static_cast<unsigned char>(Message.back()) > static_cast<unsigned char>('.'))
        return Message + ".";
    return Message;
}
