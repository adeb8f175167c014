#include "controllers/middlewares/middlewares.hpp"

namespace controllers::middlewares {

web::Handler Server() {
  return [](web::Context& ctx) -> web::asio::awaitable<void> {
    ctx.SetHeader("Server", "Halvane");
    ctx.SetHeader("Powered-By", "Halvane");
    co_return;
  };
}

}  // namespace controllers::middlewares
