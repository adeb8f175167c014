#pragma once
#include "web/app.hpp"

namespace controllers::middlewares {

// Every reply carries Server and Powered-By: Halvane.
web::Handler Server();

}  // namespace controllers::middlewares
