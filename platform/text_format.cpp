#include "platform/text_format.hpp"
