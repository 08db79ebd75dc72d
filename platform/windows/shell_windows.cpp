#include "shell.h"
// placeholder: implemented by its issue
