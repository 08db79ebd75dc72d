// GoogleTest main for tests of real windows. The toolkit is started the way the
// program starts it, and no event loop ever runs: windows handle their events only
// where the code under test processes them. A toolkit assertion fails the test.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>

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

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    // Test discovery lists the tests at build time, where there is no display.
    if (testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit())
    {
        std::fprintf(stderr, "the toolkit could not start (is DISPLAY set?)\n");
        return 1;
    }
    wxSetAssertHandler(FailOnToolkitAssertion);
    const int result = RUN_ALL_TESTS();
    wxTheApp->OnExit();
    wxEntryCleanup();
    return result;
}
