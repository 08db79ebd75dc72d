// Running GoogleTest tests of real windows. The toolkit is started the way the program
// starts it, and no event loop ever runs: windows handle their events only where the
// code under test processes them. A toolkit assertion fails the test.
#pragma once

// Runs every test between the toolkit's start and its clean-up; prepare (may be null)
// runs first, before the toolkit starts, and can stop the run by answering false.
// Listing the tests needs neither a display nor the preparation.
int RunGuiTests(int argc, char** argv, bool (*prepare)());
