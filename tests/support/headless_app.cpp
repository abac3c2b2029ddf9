/*
 * Implements the headless app handle. Folder queries are built under the root and fail together
 * once break_folders has set an error text. Events, indicator changes, exit requests and restarts
 * are only recorded under one mutex and read back as copies. run_on_main posts to an io_context
 * run by a thread of its own, which a work guard keeps running until the destructor.
 */
#include "support/headless_app.hpp"

#include <future>
#include <stdexcept>

#include <boost/asio/post.hpp>

namespace mirelo::testing {

Result<bool> MemoryAutostart::is_enabled() {
    std::lock_guard lock(mutex_);
    return enabled_;
}

Result<> MemoryAutostart::enable() {
    std::lock_guard lock(mutex_);
    // refuse is checked on each call and never cleared, so every change fails while it is set.
    if (refuse) {
        return fail(*refuse);
    }
    enabled_ = true;
    return {};
}

Result<> MemoryAutostart::disable() {
    std::lock_guard lock(mutex_);
    if (refuse) {
        return fail(*refuse);
    }
    enabled_ = false;
    return {};
}

namespace {

config::Context built_in_context() {
    auto context = config::generated_context(config::embedded_assets());
    if (!context) {
        throw std::runtime_error(context.error());
    }
    return std::move(*context);
}

}  // namespace

// Members start in declaration order, so main_ and its work guard exist before main_thread_ starts
// running main_.
HeadlessApp::HeadlessApp(std::filesystem::path root)
    : root_(std::move(root)),
      context_(built_in_context()),
      runtime_(2, 2),
      main_work_(boost::asio::make_work_guard(main_)),
      main_thread_([this] { main_.run(); }) {}

HeadlessApp::~HeadlessApp() {
    // The runtime's workers stop first; then dropping the guard and stopping main_ lets the
    // thread's run() return so join does not hang.
    runtime_.stop();
    main_work_.reset();
    main_.stop();
    main_thread_.join();
}

// Every folder query passes through here, which is how break_folders reaches all of them.
Result<std::filesystem::path> HeadlessApp::folder(const std::filesystem::path& path) const {
    if (folder_error_) {
        return fail(*folder_error_);
    }
    return path;
}

Result<std::filesystem::path> HeadlessApp::app_data_dir() const {
    return folder(root_ / "data" / std::string(config::identifier));
}

// Local app data is the same folder as app data.
Result<std::filesystem::path> HeadlessApp::app_local_data_dir() const { return app_data_dir(); }

Result<std::filesystem::path> HeadlessApp::app_log_dir() const {
    return folder(root_ / "data" / std::string(config::identifier) / "logs");
}

Result<std::filesystem::path> HeadlessApp::resource_dir() const { return folder(root_ / "resources"); }

void HeadlessApp::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    std::lock_guard lock(record_mutex_);
    events_.emplace_back(std::string(event), payload);
}

void HeadlessApp::set_update_indicator(const std::optional<std::string>& version) {
    std::lock_guard lock(record_mutex_);
    update_indicators_.push_back(version);
}

std::vector<std::optional<std::string>> HeadlessApp::update_indicators() const {
    std::lock_guard lock(record_mutex_);
    return update_indicators_;
}

void HeadlessApp::run_on_main(std::function<void()> fn) { boost::asio::post(main_, std::move(fn)); }

void HeadlessApp::request_exit(int code) {
    std::lock_guard lock(record_mutex_);
    exit_requests_.push_back(code);
}

void HeadlessApp::restart() {
    std::lock_guard lock(record_mutex_);
    ++restarts_;
}

// The single main thread runs handlers in posting order, so once this marker runs every earlier
// post has run. Called from the main thread itself it would wait forever.
void HeadlessApp::drain_main() {
    std::promise<void> done;
    auto future = done.get_future();
    boost::asio::post(main_, [&done] { done.set_value(); });
    future.wait();
}

// Returns a copy under the lock, so readers never see a vector another thread is appending to.
std::vector<std::pair<std::string, nlohmann::ordered_json>> HeadlessApp::events() const {
    std::lock_guard lock(record_mutex_);
    return events_;
}

std::vector<int> HeadlessApp::exit_requests() const {
    std::lock_guard lock(record_mutex_);
    return exit_requests_;
}

int HeadlessApp::restarts() const {
    std::lock_guard lock(record_mutex_);
    return restarts_;
}

}  // namespace mirelo::testing
