/*
 * Sets two fixed headers on the context, whatever the request, and never aborts it.
 */
#include "controllers/middlewares/middlewares.hpp"

namespace controllers::middlewares {

web::Handler Server() {
  return web::Handler::Now([](web::Context& ctx) {
    ctx.SetHeader("Server", "Halvane");
    ctx.SetHeader("Powered-By", "Halvane");
  });
}

}  // namespace controllers::middlewares
