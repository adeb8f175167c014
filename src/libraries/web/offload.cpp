#include "web/offload.hpp"

namespace web {

boost::asio::thread_pool& BlockingPool() {
  // Database statements are short and few per request; a handful of threads suffice.
  static boost::asio::thread_pool pool(8);
  return pool;
}

}  // namespace web
