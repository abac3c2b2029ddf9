/*
 * Builds the tray icon and its four-item menu, then hands both to the shell to own. The update and
 * autostart actions are stored in the shell's tray items so later calls can relabel or recheck
 * them. Menu clicks reach on_tray_menu_event through each action's object name; icon activations
 * are mapped to a TrayIconEvent, and only a left click opens the window. The Qt lambdas capture
 * the Shell by reference, so the shell must outlive the icon and menu.
 */
#include "app/tray.hpp"

#include <memory>

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
#include <fmt/format.h>

#include "common/log.hpp"
#include "shell/qt_text.hpp"

namespace mirelo::app {

namespace {

// Used both as the icon's object name and as the key keep_tray stores it under;
// set_update_indicator looks the icon up by this same key.
constexpr std::string_view kTrayId = "main";
constexpr std::string_view kWindowLabel = "main";

// The object name, not the label, is what on_tray_menu_event branches on, so each id must match
// one of its branches; the label is only shown.
QAction* add_item(QMenu& menu, std::string_view id, std::string_view label) {
    QAction* action = menu.addAction(shell::to_qstring(label));
    action->setObjectName(shell::to_qstring(id));
    return action;
}

// A failed query counts as off.
bool autostart_on(AppHandle& app) {
    const auto enabled = app.autostart().is_enabled();
    return enabled && *enabled;
}

// Context and Unknown fall through to a right-button click, which on_tray_icon_event ignores.
// released is true in every case.
TrayIconEvent icon_event(QSystemTrayIcon::ActivationReason reason) {
    // Qt reports a left click as Trigger (on X11 when the button goes down, where Windows
    // reports its release); the right click only opens the menu.
    switch (reason) {
        case QSystemTrayIcon::Trigger:
            return {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Left, true};
        case QSystemTrayIcon::DoubleClick:
            return {TrayIconEvent::Kind::DoubleClick, TrayIconEvent::Button::Left, true};
        case QSystemTrayIcon::MiddleClick:
            return {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Middle, true};
        case QSystemTrayIcon::Context:
        case QSystemTrayIcon::Unknown:
            break;
    }
    return {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Right, true};
}

}  // namespace

// With version 1.2, both the item label and the tooltip carry 1.2. Without a version, the item
// reverts to the plain check label and the tooltip to the bare name.
IndicatorTexts indicator_texts(const std::optional<std::string>& version) {
    if (version) {
        return {fmt::format("有新版本 {} · 点击更新", *version), fmt::format("岚栖 · 有新版本 {}", *version)};
    }
    return {"检查更新", "岚栖"};
}

Result<> build_tray(shell::Shell& shell) {
    auto menu = std::make_unique<QMenu>();
    add_item(*menu, "open", "打开岚栖");
    QAction* update = add_item(*menu, "update", "检查更新");
    // Queried before the item is added, so the checkbox starts out matching the current autostart
    // state.
    const bool on = autostart_on(shell);
    QAction* autostart = add_item(*menu, "autostart", "登录时打开岚栖");
    autostart->setCheckable(true);
    autostart->setChecked(on);
    menu->addSeparator();
    add_item(*menu, "quit", "退出岚栖");

    // Raw pointers into the menu, which owns the actions; they stay valid while the shell keeps
    // the menu via keep_tray below.
    shell.tray_items() = shell::TrayItems{update, autostart};

    auto icon = std::make_unique<QSystemTrayIcon>();
    icon->setObjectName(shell::to_qstring(kTrayId));
    icon->setToolTip(shell::to_qstring("岚栖"));
    // With a null default icon, no icon is set at all.
    if (!shell.default_icon().isNull()) {
        icon->setIcon(shell.default_icon());
    }
    icon->setContextMenu(menu.get());
    // The menu is the connection's context object, so the connection ends when the menu is
    // destroyed.
    QObject::connect(menu.get(), &QMenu::triggered, menu.get(), [&shell](QAction* action) {
        on_tray_menu_event(shell, action->objectName().toStdString());
    });
    QObject::connect(icon.get(), &QSystemTrayIcon::activated, icon.get(),
                     [&shell](QSystemTrayIcon::ActivationReason reason) {
                         on_tray_icon_event(shell, icon_event(reason));
                     });
    // Without a tray host right now Qt keeps the icon and shows it once a host appears; a
    // second launch still brings the window up meanwhile.
    icon->show();
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        log_line(shell, "托盘还没出现，图标等它出现后再显示");
        // Qt tells no one when a tray host appears, so the program looks once a second, and
        // only until then.
        auto* watch = new QTimer(icon.get());
        watch->setInterval(1000);
        // The timer is the icon's child and dies with it if no host ever appears. Once a host
        // shows, it stops, schedules its own deletion and only logs, since show() was already
        // called.
        QObject::connect(watch, &QTimer::timeout, watch, [&shell, watch] {
            if (QSystemTrayIcon::isSystemTrayAvailable()) {
                watch->stop();
                watch->deleteLater();
                log_line(shell, "托盘出现了，图标已显示");
            }
        });
        watch->start();
    }
    // Ownership of icon and menu moves to the shell here; the stored action pointers and the
    // timer's parent depend on the shell keeping them.
    shell.keep_tray(std::string(kTrayId), std::move(icon), std::move(menu));
    return {};
}

// Unknown ids do nothing. For update, the window is shown before tray-check-update is emitted.
void on_tray_menu_event(shell::Shell& shell, std::string_view id) {
    if (id == "open") {
        show_main_window(shell);
    } else if (id == "update") {
        show_main_window(shell);
        shell.emit("tray-check-update", nullptr);
    } else if (id == "autostart") {
        // Reads the state, flips it, then queries again. If that query fails, the state is taken
        // to be unchanged (was), even when the change succeeded.
        const bool was = autostart_on(shell);
        const Result<> changed = was ? shell.autostart().disable() : shell.autostart().enable();
        const auto queried = shell.autostart().is_enabled();
        const bool now = queried ? *queried : was;
        if (changed) {
            log_line(shell, fmt::format("登录时打开岚栖：{}", now ? "开" : "关"));
        } else {
            log_line(shell, caused("改「登录时打开岚栖」没成", changed.error()));
        }
        // Qt toggles a checkable action by itself on click; setting it to now here undoes that
        // toggle when the change failed.
        if (auto& items = shell.tray_items(); items && items->autostart) {
            items->autostart->setChecked(now);
        }
    } else if (id == "quit") {
        // Code 0 means on_run_event does not refuse this request, unlike a code-less one.
        shell.request_exit(0);
    }
}

// Double clicks and middle clicks are ignored; on X11, Trigger arrives on press rather than
// release.
void on_tray_icon_event(shell::Shell& shell, const TrayIconEvent& event) {
    if (event.kind == TrayIconEvent::Kind::Click && event.button == TrayIconEvent::Button::Left && event.released) {
        show_main_window(shell);
    }
}

void set_update_indicator(shell::Shell& shell, const std::optional<std::string>& version) {
    const IndicatorTexts texts = indicator_texts(version);
    // The items or the icon may be absent, before build_tray runs or in a mode with no tray; each
    // is updated only if present.
    if (auto& items = shell.tray_items(); items && items->update) {
        items->update->setText(shell::to_qstring(texts.item));
    }
    if (QSystemTrayIcon* icon = shell.tray(kTrayId)) {
        icon->setToolTip(shell::to_qstring(texts.tooltip));
    }
}

void show_main_window(shell::Shell& shell) {
    // The window's process unminimizes, shows and focuses it, in this order.
    if (shell::WindowProcess* window = shell.window(kWindowLabel)) {
        window->bring_forward();
        return;
    }
    const shell::WindowSpec spec{
        .label = std::string(kWindowLabel),
        .page = "/index.html",
        .title = "岚栖",
        .width = 720,
        .height = 560,
        .min_width = 520,
        .min_height = 420,
    };
    // Its process may fail to start, or end before its window shows: the same line either way.
    const auto failed = [&shell](const std::string& cause) { log_line(shell, caused("打开窗口失败", cause)); };
    // The same failed callback covers a build error returned now and a window process that fails
    // later.
    if (auto built = shell.build_window(spec, failed); !built) {
        failed(built.error());
    }
}

}  // namespace mirelo::app
