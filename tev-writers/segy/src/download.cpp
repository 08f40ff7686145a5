#include "tev_writers/segy.hpp"
