#pragma once
#include "web/app.hpp"

namespace controllers::www {

web::asio::awaitable<void> Home(web::Context& ctx);
web::asio::awaitable<void> License(web::Context& ctx);

}  // namespace controllers::www
