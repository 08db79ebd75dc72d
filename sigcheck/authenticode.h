// placeholder: implemented by its issue
#pragma once
