#include "src/records.hpp"
