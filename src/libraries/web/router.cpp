/*
 * Maps a request's path and method to the chain of handlers that answers it. Registration files
 * handlers under a folded path, Build joins them with the middleware into whole chains, and Find
 * then only picks one and returns a reference to it. Build has to run after the last registration:
 * chains hold copies, so middleware or handlers added later do not reach them.
 */
#include "web/router.hpp"

#include <array>
#include <utility>

#include "common/ascii.hpp"
#include "web/text.hpp"

namespace web {

namespace {

// Routes match case-insensitively and ignore trailing slashes.
std::string routeKey(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return LowerASCII(path);
}

}  // namespace

Router::Router()
    : not_found_(Handler::Now([](Context& ctx) {
        ctx.Fail(404, "Cannot " + std::string(ctx.Method()) + " " + std::string(ctx.Path()));
      })),
      not_allowed_(Handler::Now([](Context& ctx) { ctx.Fail(405, "Method Not Allowed"); })) {}

void Router::Get(const std::string& path, std::vector<Handler> checks,
                 std::vector<Handler> handlers) {
  // Paths that fold alike share one entry, "/Users/" and "/users" for example; registering GET
  // again replaces the earlier checks and handlers but leaves POST alone.
  auto& route = routes_[routeKey(path)];
  route.get_checks = std::move(checks);
  route.get = std::move(handlers);
}

void Router::Post(const std::string& path, std::vector<Handler> checks,
                  std::vector<Handler> handlers) {
  auto& route = routes_[routeKey(path)];
  route.post_checks = std::move(checks);
  route.post = std::move(handlers);
}

std::vector<Handler> Router::fullChain(const std::vector<Handler>& checks,
                                       const std::vector<Handler>& handlers) const {
  std::vector<Handler> chain = middleware_;
  chain.insert(chain.end(), checks.begin(), checks.end());
  // The body is read only after the checks, so a check that ends the chain refuses the request
  // before this step.
  chain.push_back([](Context& ctx) -> asio::awaitable<void> { co_await ctx.ReadBody(); });
  chain.insert(chain.end(), handlers.begin(), handlers.end());
  return chain;
}

void Router::Build() {
  for (auto& [key, route] : routes_) {
    if (!route.get.empty()) route.get_chain = fullChain(route.get_checks, route.get);
    if (!route.post.empty()) route.post_chain = fullChain(route.post_checks, route.post);
  }
  not_found_chain_ = middleware_;
  not_found_chain_.push_back(not_found_);
  not_allowed_chain_ = middleware_;
  not_allowed_chain_.push_back(not_allowed_);
}

const std::vector<Handler>& Router::Find(const Request& req) const {
  // Most paths are short and are folded on the stack; a longer one gets a string.
  std::string_view path = req.path;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Folding here must give the same result as routeKey, or a route would match or miss depending
  // on its length: 128 characters fit, 129 take the string path.
  std::array<char, 128> folded;
  if (path.size() > folded.size()) {
    auto it = routes_.find(routeKey(path));
    return it == routes_.end() ? not_found_chain_ : chainFor(it->second, req);
  }
  for (std::size_t i = 0; i < path.size(); ++i) {
    folded[i] = static_cast<char>(common::ToLowerASCII(static_cast<unsigned char>(path[i])));
  }
  auto it = routes_.find(std::string_view(folded.data(), path.size()));
  return it == routes_.end() ? not_found_chain_ : chainFor(it->second, req);
}

const std::vector<Handler>& Router::chainFor(const Route& route, const Request& req) const {
  // HEAD runs the GET chain.
  if ((req.method == "GET" || req.method == "HEAD") && !route.get_chain.empty()) {
    return route.get_chain;
  }
  if (req.method == "POST" && !route.post_chain.empty()) return route.post_chain;
  return not_allowed_chain_;
}

}  // namespace web
