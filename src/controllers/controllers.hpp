#pragma once
#include <string>
#include <vector>

#include "controllers/services.hpp"

namespace controllers {

// Builds the HTTP application on the services, announces the address and serves; returns only
// when serving ends: stopped by a signal, or listening failed, after logging and printing the
// failure. The database work handed off by the last requests has finished by then.
void InitControllers(Services& services);

// The routes InitControllers registers, as the metrics name them; "/halvane/*" stands for the
// static files.
std::vector<std::string> RouteNames();

}  // namespace controllers
