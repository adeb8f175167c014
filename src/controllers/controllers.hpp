#pragma once
#include "controllers/services.hpp"

namespace controllers {

// Builds the HTTP application on the services, announces the address and serves; returns only
// when serving ends: stopped by a signal, or listening failed, after logging and printing the
// failure. The database work handed off by the last requests has finished by then.
void InitControllers(Services& services);

}  // namespace controllers
