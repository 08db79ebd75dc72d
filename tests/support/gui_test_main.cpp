// GoogleTest main for tests of real windows that need no preparation.
#include "wx_gui_test_main.h"

int main(int argc, char** argv)
{
    return RunGuiTests(argc, argv, nullptr);
}
