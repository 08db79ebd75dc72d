#include "authenticode.h"
