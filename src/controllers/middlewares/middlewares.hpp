#pragma once
#include <string>

#include "controllers/middlewares/signature.hpp"
#include "models/models.hpp"
#include "web/app.hpp"

namespace controllers::middlewares {

// Every reply carries Server and Powered-By: Halvane.
web::Handler Server();

// The signed API: a fresh timestamp and the MD5 signature of the sorted, form-encoded
// query followed by the site's AI key. Refusals answer {code, message} with that status.
web::Handler AISignCheck(const models::Session& session);

}  // namespace controllers::middlewares
