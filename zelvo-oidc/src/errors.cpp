#include "zelvo-oidc/src/errors.hpp"
