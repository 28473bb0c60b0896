#include "app/Forms.h"

#include <memory>

#include "about/FormAbout.h"
#include "log/Log.h"
#include "log/LogUnit.h"
#include "settings/FormSettings.h"

TfrmSettings* frmSettings = nullptr;
TfrmAbout* frmAbout = nullptr;

namespace {

// A form of the program's and the name it is known by, null again once the form is gone.
template <typename Form>
class OwnedForm {
  public:
    explicit OwnedForm(Form*& name) : name(name) {}
    ~OwnedForm() {
        form.reset();
        name = nullptr;
    }
    OwnedForm(const OwnedForm&) = delete;
    OwnedForm& operator=(const OwnedForm&) = delete;

    Form* Get() const { return form.get(); }
    Form* GetOrMake() { return form != nullptr ? form.get() : Make(); }
    Form* Make() {
        form = std::make_unique<Form>(nullptr);
        name = form.get();
        return name;
    }

  private:
    std::unique_ptr<Form> form;
    Form*& name;
};

// The forms CreateForms made. Members go in the reverse of their order here, which is the order
// of what uses what: the main window first, since its run thread and its logger (which it
// disposes of) write to the log window, or to the inbox before that window is built; the dialogs
// use nothing of the others.
struct ProgramForms {
    // The logger's sink from the main window's first show until the log window is built.
    LogWindowInbox logInbox;
    bool logInboxConnected = false;
    OwnedForm<TfrmLog> log{frmLog};
    OwnedForm<TfrmAbout> about{frmAbout};
    OwnedForm<TfrmSettings> settings{frmSettings};
    OwnedForm<TfrmMain> main{frmMain};
};

std::unique_ptr<ProgramForms> forms;

}  // namespace

void CreateForms() {
    forms.reset();  // an earlier set goes before the new one takes the names
    forms = std::make_unique<ProgramForms>();
    forms->main.Make()->SetSiblings({LogWindow, SettingsWindow, AboutWindow, ConnectLogWindow});
    // The settings dialog, the About window and the log window are built on first use
    // (SettingsWindow, AboutWindow, LogWindow): nothing depends on when they exist. Each showing
    // of the dialog starts from the live settings; the About window's rendered icon and licence
    // text are most of what it costs; the log window is hidden at start, and what is logged before
    // it exists waits for it as it would in its queue. The main window's first paint builds the
    // log window, so the window the user waits for is on the screen first.
}

// While the forms go, `forms` is null already: none is built again on the way out.
TfrmSettings* SettingsWindow() {
    return forms == nullptr ? nullptr : forms->settings.GetOrMake();
}

TfrmAbout* AboutWindow() {
    return forms == nullptr ? nullptr : forms->about.GetOrMake();
}

TfrmLog* LogWindow() {
    if (forms == nullptr) {
        return nullptr;
    }
    if (TfrmLog* built = forms->log.Get()) {
        return built;
    }
    TfrmLog* log = forms->log.Make();
    if (forms->logInboxConnected) {
        log->maxUiLogLines = forms->logInbox.Capacity();
        forms->logInbox.HandTo(log);
        CLog::Instance()->SetCallback(TfrmLog::OnLog, log);
        forms->logInboxConnected = false;
    }
    return log;
}

void ConnectLogWindow(unsigned int capacity) {
    if (forms == nullptr) {
        return;
    }
    if (TfrmLog* log = forms->log.Get()) {
        log->maxUiLogLines = capacity;
        CLog::Instance()->SetCallback(TfrmLog::OnLog, log);
        return;
    }
    forms->logInbox.SetCapacity(capacity);
    CLog::Instance()->SetCallback(LogWindowInbox::OnLog, &forms->logInbox);
    forms->logInboxConnected = true;
}

void DestroyForms() {
    forms.reset();
}
