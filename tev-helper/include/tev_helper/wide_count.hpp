#pragma once

// Byte and value counts whose product may outgrow 64 bits, and their exact
// decimal text: the refusals of declared sizes print them whole.

#include <string>

namespace tev_helper {

__extension__ typedef unsigned __int128 WideCount;

std::string wide_decimal(WideCount value);

}  // namespace tev_helper
