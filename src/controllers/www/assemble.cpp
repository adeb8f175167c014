#include "controllers/www/assemble.hpp"

namespace controllers::www {

web::asio::awaitable<Assembly> AssembleTask(std::string task, std::string tmpl, QueryMap query,
                                            web::StreamWriter& writer) {
  (void)task;
  (void)query;
  (void)writer;
  co_return Assembly{false, std::move(tmpl), {}};
}

}  // namespace controllers::www
