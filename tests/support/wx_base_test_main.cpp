// The main of the test programs that need the toolkit's base but no GUI: wxFile, wxLog, the
// XML document and the string conversions want it set up around the tests.
#include <gtest/gtest.h>
#include <wx/init.h>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    wxInitializer toolkit;
    if (!toolkit.IsOk())
        return 1;
    return RUN_ALL_TESTS();
}
