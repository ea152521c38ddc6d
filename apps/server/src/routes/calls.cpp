// GET /calls/turn-credentials: the ICE servers clients use for voice channels and direct calls.
// TURN entries carry short-lived credentials derived from a secret shared with the TURN server
// (username "<expiry>:<user id>", password base64(HMAC-SHA1(secret, username))), so nothing
// long-lived is handed out.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/app.hpp"
#include "core/util.hpp"
#include "routes/routes.hpp"

namespace tesmora {

namespace {

std::string hmac_sha1(const std::string& key, const std::string& message) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
         message.size(), digest, &length);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

boost::json::array url_list(const std::vector<std::string>& urls) {
    boost::json::array list;
    for (const auto& url : urls) list.emplace_back(url);
    return list;
}

Response turn_credentials(RequestContext& ctx) {
    const auto& ice = ctx.services().config.ice;
    boost::json::array servers;
    if (!ice.stun_urls.empty()) servers.push_back(boost::json::object{{"urls", url_list(ice.stun_urls)}});
    if (!ice.turn_urls.empty() && !ice.turn_secret.empty()) {
        std::string username = std::to_string(now_unix() + ice.turn_credential_ttl.count()) + ":" + ctx.user_id();
        servers.push_back(boost::json::object{{"urls", url_list(ice.turn_urls)},
                                              {"username", username},
                                              {"credential", base64_encode(hmac_sha1(ice.turn_secret, username))}});
    }
    return Response::json({{"ice_servers", servers}, {"ttl", ice.turn_credential_ttl.count()}});
}

}  // namespace

void register_call_routes(Router& router) { router.get("/api/v1/calls/turn-credentials", turn_credentials); }

}  // namespace tesmora
