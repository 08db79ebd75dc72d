#include "code_signature.h"
// placeholder: implemented by its issue
