// What the main window's page reports about itself; the application menu is rebuilt from it.
#pragma once

namespace halvo {

// Seven flags in this order (the order of the array form of the page's report).
struct AppMenuState {
    bool mainReady = false;
    bool hasActiveNote = false;
    bool noteIsEditing = false;
    bool activeNoteIsTasks = false;
    bool canGoBack = false;
    bool sidebarOpen = false;
    bool isRunning = false;  // stored; no menu item depends on it
    bool operator==(const AppMenuState&) const = default;
};

}  // namespace halvo
