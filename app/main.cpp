// The application: a hidden frame whose constructor runs the whole run sequence inside
// the toolkit's start-up: the probe, the manifest address and the download folder, then the
// road with the installer stage's windows. OnInit always answers false, so no event loop ever runs and
// the process ends (exit status -1) as soon as the sequence is over.
#include "app_icon.h"
#include "bootstrap.h"
#include "installer_stage.h"
#include "shell.h"

#include <wx/frame.h>
#include <wx/wx.h>

class MyApp : public wxApp
{
public:
    bool OnInit() override;
};

class MyFrame : public wxFrame
{
public:
    explicit MyFrame(const wxString& title);

private:
    wxDECLARE_EVENT_TABLE();
};

wxBEGIN_EVENT_TABLE(MyFrame, wxFrame)
wxEND_EVENT_TABLE()

wxIMPLEMENT_APP(MyApp);

bool MyApp::OnInit()
{
    // The base class's hook is not called: the command line is never interpreted.
    EnableMessageBoxIcons(); // every box of the run, the toolkit's own at shut-down too
    MyFrame* frame = new MyFrame("wxComboCtrl and wxOwnerDrawnComboBox Sample");
    delete frame; // no event loop runs that could carry out a deferred destruction
    return false;
}

MyFrame::MyFrame(const wxString& title)
    : wxFrame(nullptr, wxID_ANY, title, wxDefaultPosition, wxDefaultSize,
              wxDEFAULT_FRAME_STYLE, "frame")
{
    const wxIcon icon = LoadApplicationIcon();
    if (icon.IsOk())
        SetIcon(icon);

    const PlatformFacts platform = ProbePlatform();
    const wxString manifestAddress = BuildManifestAddress(platform.osClass, platform.is64Bit);
    const wxString downloadFolder = PrepareDownloadFolder();
    RunInstallerStage(manifestAddress, downloadFolder, icon);
}
