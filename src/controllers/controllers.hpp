#pragma once
#include <string>
#include <vector>

#include "common/result.hpp"
#include "controllers/services.hpp"

namespace controllers {

// Builds the HTTP application on the services, announces the address (and, in installer mode,
// the installer's address with its token) and serves; returns only when serving ends: stopped
// by a signal (no error), or listening failed (the failure, logged and printed). The database
// work handed off by the last requests has finished by then.
common::Error InitControllers(Services& services);

// The routes InitControllers registers, as the metrics name them; "/halvane/*" stands for the
// static files.
std::vector<std::string> RouteNames();

}  // namespace controllers
