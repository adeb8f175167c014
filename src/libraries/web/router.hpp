#pragma once
// Which chain of handlers answers a request: its route's, or the 404 or 405 reply after the
// middleware. Private to the library.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "web/app.hpp"

namespace web {

class Router {
 public:
  Router();

  void Use(Handler middleware) { middleware_.push_back(std::move(middleware)); }
  void Get(const std::string& path, std::vector<Handler> checks, std::vector<Handler> handlers);
  void Post(const std::string& path, std::vector<Handler> checks, std::vector<Handler> handlers);
  // Builds every route's whole chain before serving starts: while serving, the loops read the
  // routes without a lock.
  void Build();
  [[nodiscard]] const std::vector<Handler>& Find(const Request& req) const;

 private:
  struct Route {
    std::vector<Handler> get_checks, get;  // get empty: no GET route on this path
    std::vector<Handler> post_checks, post;
    // The whole chains, built once when serving starts.
    std::vector<Handler> get_chain, post_chain;
  };
  // Keyed by routeKey; looked up by a folded view of the path, without a string of its own.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const {
      return std::hash<std::string_view>{}(key);
    }
  };

  // The middleware, the route's checks, the reading of the body, the route's handlers.
  [[nodiscard]] std::vector<Handler> fullChain(const std::vector<Handler>& checks,
                                               const std::vector<Handler>& handlers) const;
  [[nodiscard]] const std::vector<Handler>& chainFor(const Route& route, const Request& req) const;

  std::vector<Handler> middleware_;
  std::unordered_map<std::string, Route, KeyHash, std::equal_to<>> routes_;
  Handler not_found_;
  Handler not_allowed_;
  std::vector<Handler> not_found_chain_, not_allowed_chain_;
};

}  // namespace web
