#include "wx_gui_test_main.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include <cstdio>

namespace
{
class GuiTestApp : public wxApp
{
public:
    bool OnInit() override { return true; }
};

void FailOnToolkitAssertion(const wxString& file, int line, const wxString& function,
                            const wxString& condition, const wxString& message)
{
    ADD_FAILURE_AT(file.utf8_str(), line)
        << "toolkit assertion \"" << condition << "\" in " << function << ": " << message;
}
} // namespace

wxIMPLEMENT_APP_NO_MAIN(GuiTestApp);

int RunGuiTests(int argc, char** argv, bool (*prepare)())
{
    testing::InitGoogleTest(&argc, argv);
    // Test discovery lists the tests where there may be no display.
    if (testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    if (prepare && !prepare())
        return 1;
    if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit())
    {
        std::fprintf(stderr, "the toolkit could not start (is DISPLAY set?)\n");
        return 1;
    }
    wxSetAssertHandler(FailOnToolkitAssertion);
    // The GUI log target would show a box at exit for anything logged.
    delete wxLog::SetActiveTarget(new wxLogStderr);
    const int result = RUN_ALL_TESTS();
    wxTheApp->OnExit();
    wxEntryCleanup();
    return result;
}
