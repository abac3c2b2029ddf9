#pragma once
// The shell handle without a desktop: folders under a test's temporary folder, a thread of its
// own standing in for the event loop, and a record of every event, exit request and restart,
// so that subsystems can be driven and observed as the real shell would.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "common/app_handle.hpp"
#include "common/runtime.hpp"
#include "common/state_slots.hpp"
#include "config/context.hpp"

namespace mirelo::testing {

// Start at login kept in memory; `refuse` makes the next changes fail with its text.
class MemoryAutostart final : public Autostart {
public:
    Result<bool> is_enabled() override;
    Result<> enable() override;
    Result<> disable() override;

    std::optional<std::string> refuse;

private:
    std::mutex mutex_;
    bool enabled_ = false;
};

class HeadlessApp final : public AppHandle {
public:
    // app data and local app data: root/data/dev.pelmor.mirelo; logs below that in "logs";
    // resources: root/resources.
    explicit HeadlessApp(std::filesystem::path root);
    ~HeadlessApp() override;

    Result<std::filesystem::path> app_data_dir() const override;
    Result<std::filesystem::path> app_local_data_dir() const override;
    Result<std::filesystem::path> app_log_dir() const override;
    Result<std::filesystem::path> resource_dir() const override;
    const config::Context& context() const override { return context_; }
    StateSlots& slots() override { return slots_; }
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
    void set_update_indicator(const std::optional<std::string>& version) override;
    void run_on_main(std::function<void()> fn) override;
    void request_exit(int code) override;
    void restart() override;
    Autostart& autostart() override { return autostart_; }
    Runtime& runtime() override { return runtime_; }

    // Trusts update packages signed by this key (the standard base64 of a minisign public-key
    // file) instead of the release key.
    void use_updater_key(std::string public_key) {
        updater_key_ = std::move(public_key);
        context_.updater.pubkey = updater_key_;
    }

    // Makes every folder query fail with this text, as a resolver that cannot find the
    // user's folders would.
    void break_folders(std::string text) { folder_error_ = std::move(text); }

    // Waits until everything handed to run_on_main so far has run.
    void drain_main();

    std::vector<std::pair<std::string, nlohmann::ordered_json>> events() const;
    std::vector<int> exit_requests() const;
    int restarts() const;
    // Every indicator change so far, in order.
    std::vector<std::optional<std::string>> update_indicators() const;

private:
    Result<std::filesystem::path> folder(const std::filesystem::path& path) const;

    std::filesystem::path root_;
    std::optional<std::string> folder_error_;
    std::string updater_key_;
    config::Context context_;
    // Before the slots: what they hold (a bound listener) must go before the io_context it
    // was made on. The destructor stops the workers before anything goes.
    Runtime runtime_;
    StateSlots slots_;
    MemoryAutostart autostart_;

    mutable std::mutex record_mutex_;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
    std::vector<int> exit_requests_;
    int restarts_ = 0;
    std::vector<std::optional<std::string>> update_indicators_;

    boost::asio::io_context main_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> main_work_;
    std::thread main_thread_;
};

}  // namespace mirelo::testing
