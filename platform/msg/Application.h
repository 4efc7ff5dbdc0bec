// The application object. Its message half lives here so that the socket layer needs no
// window toolkit; platform/ui fills the hooks of the window half.
#pragma once

#include <functional>
#include <string>

#include "platform/rtl/Rtl.h"

class TApplication : public TComponent {
public:
    TApplication();
    ~TApplication() override;

    // Window half (the hooks are filled by platform/ui; without them these do no more than their loop).
    void Initialize();
    template <class TFormClass>
    void CreateForm(TFormClass*& Reference) {
        Reference = new TFormClass(this);
        if (!MainForm) MainForm = Reference;
    }
    // Shows the main form, then WaitMessage/ProcessMessages until Terminated.
    void Run();

    // Message half.
    void ProcessMessages();
    // Call inside a catch block: shows the exception being handled (OnException first, if set).
    void HandleException(TObject* Sender);
    void ShowException(const std::exception& E);
    void Terminate() { FTerminated = true; }
    bool Terminated() const { return FTerminated; }

    TComponent* MainForm = nullptr;
    std::function<void(TObject* Sender, const std::exception& E)> OnException;

    // Filled by platform/ui.
    std::function<void()> InitializeHook;
    std::function<void(TComponent* MainForm)> ShowMainFormHook;
    // Shows the final text of an error box; standard error when empty.
    std::function<void(const std::string& Text)> MessageBoxHook;

    // The text an error box shows: the message, with "." appended when it is not empty and
    // its last character sorts after "." (compared as unsigned bytes).
    static std::string ExceptionText(const std::string& Message);

private:
    bool FTerminated = false;
};

// The one application object of the process.
extern TApplication* Application;
