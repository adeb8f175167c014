#include <openssl/crypto.h>

#include <chrono>

#include "common/integer.hpp"
#include "controllers/middlewares/middlewares.hpp"
#include "models/models.hpp"

namespace controllers::middlewares {
namespace {

constexpr std::int64_t kMaxAgeSeconds = 300;

struct Refusal {
  std::int64_t code;
  std::string_view message;
};
constexpr Refusal kNoSign{401, "缺少签名参数"};
constexpr Refusal kNoTimestamp{401, "缺少时间戳参数"};
constexpr Refusal kBadTimestamp{400, "时间戳格式错误"};
constexpr Refusal kExpired{401, "请求已过期"};
constexpr Refusal kBadSign{401, "签名无效"};

void refuse(web::Context& ctx, const Refusal& r) {
  ctx.JSON(static_cast<int>(r.code), {{"code", r.code}, {"message", std::string(r.message)}});
  ctx.Abort();
}

}  // namespace

std::string generateSignature(const SignedQuery& query) {
  return signWithKey(query, models::SiteAIKey());
}

web::Handler AISignCheck() {
  return [](web::Context& ctx) -> web::asio::awaitable<void> {
    SignedQuery query = BuildSignedQuery(ctx.Req().query);
    auto sign = query.find("sign");
    if (sign == query.end()) co_return refuse(ctx, kNoSign);
    auto timestamp = query.find("timestamp");
    if (timestamp == query.end()) co_return refuse(ctx, kNoTimestamp);
    std::int64_t ts = 0;
    if (!common::ParseInt64(timestamp->second, ts)) co_return refuse(ctx, kBadTimestamp);
    std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    // One-sided: only age is refused; now - ts is computed without overflow.
    if (ts < now - kMaxAgeSeconds) co_return refuse(ctx, kExpired);
    std::string given = std::move(sign->second);
    query.erase(sign);
    std::string expected = generateSignature(query);
    // Constant-time comparison, so the reply time tells nothing about a partial match.
    if (given.size() != expected.size() ||
        CRYPTO_memcmp(given.data(), expected.data(), expected.size()) != 0) {
      co_return refuse(ctx, kBadSign);
    }
  };
}

}  // namespace controllers::middlewares
