#pragma once
// Fills a task's prompt template with the site's content before it goes to the provider.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "controllers/services.hpp"
#include "web/app.hpp"

namespace boost::asio {
class thread_pool;
}
namespace web {
class EventWriter;
}

namespace controllers::www {

// Every query parameter of the /ai request, each value as a one-element list (the last
// occurrence of a repeated name).
using QueryMap = std::map<std::string, std::vector<std::string>>;

struct Assembly {
  // True when the assembly has already told the browser (an error event); the stream
  // then ends without a close event or a log row.
  bool failed = false;
  std::string text;  // the filled template
  // Runs when the stream writer ends, whichever way it ends.
  std::function<void()> cleanup;
};

// A task name the assembly does not know sends the template as stored. conversions: the threads
// that turn large pages into text (null: they are converted where the stream runs).
web::asio::awaitable<Assembly> AssembleTask(models::Reads& reads, BodySlot& body,
                                            boost::asio::thread_pool* conversions, std::string task,
                                            std::string tmpl, QueryMap query,
                                            web::EventWriter& writer);

}  // namespace controllers::www
