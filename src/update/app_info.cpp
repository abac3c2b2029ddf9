/*
 * Builds the one feed address from a fixed origin and the platform profile's feed path, parses it
 * as an absolute URL for the callers that fetch it, and answers the page with the running version
 * and the feed's host.
 */
#include "update/app_info.hpp"

#include <boost/url/parse.hpp>

#include "config/context.hpp"
#include "platform/profile.hpp"

namespace mirelo::update {

namespace {

// The maker's update host; the path is the platform's.
constexpr std::string_view kUpdateOrigin = "https://updates.pelmor.dev";

}  // namespace

std::string feed_address() {
    return std::string(kUpdateOrigin) + std::string(platform::profile::current.feed_path);
}

Result<boost::urls::url> update_endpoint() { return endpoint_from(feed_address()); }

Result<boost::urls::url> endpoint_from(std::string_view address) {
    auto parsed = boost::urls::parse_absolute_uri(address);
    if (!parsed) {
        return fail("更新地址写错了（{}）：{}", address, parsed.error().message());
    }
    return boost::urls::url(*parsed);
}

AppInfo app_info(AppHandle& app) {
    AppInfo info{app.context().package.version.to_string(), std::nullopt};
    // A host is given only when the address parses and has a non-empty one; otherwise update_host
    // stays unset and the reply still succeeds.
    if (auto endpoint = update_endpoint(); endpoint && endpoint->has_authority() && !endpoint->host().empty()) {
        info.update_host = std::string(endpoint->host());
    }
    return info;
}

}  // namespace mirelo::update
