#pragma once
// The tray icon with its menu, the main window on demand, and the tray's update indicator.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "shell/shell.hpp"

namespace mirelo::app {

// How the tray reports a use of its icon.
struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    enum class Button { Left, Right, Middle };
    Kind kind = Kind::Click;
    Button button = Button::Left;
    bool released = true;
};

// The tray icon "main" and its menu; registers the tray items. In tray mode only.
Result<> build_tray(shell::Shell& shell);

void on_tray_menu_event(shell::Shell& shell, std::string_view id);
void on_tray_icon_event(shell::Shell& shell, const TrayIconEvent& event);

// Sets the update item's text and the tooltip for an offered version, or back to the plain
// texts. On the event-loop thread (AppHandle::set_update_indicator gets it there).
void set_update_indicator(shell::Shell& shell, const std::optional<std::string>& version);

// Brings the main window forward, or builds it when there is none.
void show_main_window(shell::Shell& shell);

// The menu item texts and the tooltip for an offered version, or for none.
struct IndicatorTexts {
    std::string item;
    std::string tooltip;
};
IndicatorTexts indicator_texts(const std::optional<std::string>& version);

}  // namespace mirelo::app
