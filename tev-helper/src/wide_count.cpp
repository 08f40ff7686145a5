/*
 * Builds decimal text digit by digit from the low end; the do loop makes zero print "0".
 */
#include "tev_helper/wide_count.hpp"

namespace tev_helper {

std::string wide_decimal(WideCount value) {
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    } while (value != 0);
    return digits;
}

}  // namespace tev_helper
