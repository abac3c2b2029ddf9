#pragma once
// Which version runs and where updates come from, as the page shows it.

#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "common/app_handle.hpp"
#include "common/json_record.hpp"
#include "common/result.hpp"

namespace mirelo::update {

// The one release feed the program asks; nothing changes it at run time.
std::string feed_address();

struct AppInfo {
    std::string version;
    std::optional<std::string> update_host;

    static constexpr auto json_record = json::record("AppInfo", json::field("version", &AppInfo::version),
                                                     json::field("update_host", &AppInfo::update_host));
};

// The feed address as a URL, or "更新地址写错了（{}）：{}".
Result<boost::urls::url> update_endpoint();
// The same for any address (tests point the updater at a feed of their own).
Result<boost::urls::url> endpoint_from(std::string_view address);

// The reply of app_info: never fails, never touches the network.
AppInfo app_info(AppHandle& app);

}  // namespace mirelo::update
